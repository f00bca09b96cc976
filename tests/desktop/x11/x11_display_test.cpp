// The X11 programme's own ground: an application here is on a real X server,
// with a clipboard and a primary selection that hold what is put in them.
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest/QTest>

#include "tests/desktop/desktop_fixtures.h"

TEST(X11Display, TheApplicationRunsOnAnXServerWithAClipboardAndASelection) {
    desktop_fixtures::app();
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(clipboard->supportsSelection());
    clipboard->setText("剪贴板", QClipboard::Clipboard);
    clipboard->setText("选区", QClipboard::Selection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard->text(QClipboard::Clipboard) == "剪贴板"; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard->text(QClipboard::Selection) == "选区"; }, 10000));
}
