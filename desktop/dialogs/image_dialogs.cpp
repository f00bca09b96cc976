/*
 * Builds two frameless modal dialogs: one shows a picture scaled to fit the screen, the other
 * collects a record and an optional text for one regeneration. The viewer does all its work in its
 * constructor and hands nothing back. The regeneration dialog works on a fixed record when it is
 * given one, and otherwise lets the user choose from its own copy of the list. The caller runs
 * that dialog and then asks request() for the record and the text. request() does not look at how
 * the dialog was closed, so the caller must check for acceptance first.
 */
#include "desktop/dialogs/image_dialogs.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "app/base/value.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/text_fields.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/dialog_title_bar.h"

namespace desktop {

// Leaves 120 px beside and 160 px above and below the picture together, then caps the box and last
// applies the floor. A 1920 × 1040 area gives 1180 × 860, and 1280 × 720 gives 1160 × 560. A 400 ×
// 300 area gives 360 × 280, because the floor wins over the space that is left.
QSize ImageViewerDialog::bounds_for(int w, int h) {
    return {std::max(360, std::min(1180, w - 120)), std::max(280, std::min(860, h - 160))};
}

ImageViewerDialog::ImageViewerDialog(QWidget* parent, const QString& path, const QString& caption) : QDialog(parent) {
    make_modal_surface(this);
    const QString file_name = QFileInfo(path).fileName();
    setWindowTitle(!caption.isEmpty() ? caption : !file_name.isEmpty() ? file_name : QStringLiteral("图片查看"));
    // Stands in when Qt reports no primary screen; bounds_for() then yields 1080 × 700.
    QRect area(0, 0, 1200, 860);
    if (QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    const QSize bounds = bounds_for(area.width(), area.height());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 14);
    root->setSpacing(0);
    root->addWidget(new DialogTitleBar(this, caption.isEmpty() ? QStringLiteral("图片查看") : caption));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(18, 16, 18, 4);
    auto* view = new QLabel;
    view->setAlignment(Qt::AlignCenter);
    const QImage image(path);
    // A null image covers a missing file as well as a format Qt cannot decode. The path is outside
    // text, so the label is set to plain text before it is shown.
    if (image.isNull()) {
        view->setTextFormat(Qt::PlainText);
        view->setText("图片无法读取：" + path);
        view->setObjectName("muted");
    } else {
        // Scaling works in both directions: a 500 × 500 picture in a box of 1180 × 860 is enlarged
        // to 860 × 860.
        view->setPixmap(QPixmap::fromImage(image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    body->addWidget(view, 0, Qt::AlignCenter);
    root->addLayout(body);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(18, 8, 18, 0);
    auto* close = dialog_button("关闭", {"close"}, 96);
    close->setObjectName("primary");
    connect(close, &::QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close, 0, Qt::AlignRight);
    root->addLayout(footer);
}

// Takes the first text that is not empty: name, then id, then a fixed label. A record that is not
// an object goes straight to the fixed label.
QString ImageRegenerationDialog::display_text(const app::Json& record) {
    auto field = [&](const char* key) {
        return record.is_object() && record.contains(key) ? app::value::text_or_empty(record[key]) : std::string();
    };
    std::string text = field("name");
    if (text.empty()) text = field("id");
    if (text.empty()) text = "未命名资产";
    return QString::fromStdString(text);
}

// A null `selected_record` chooses the mode with the combo box; with a record, asset_combo stays
// null and request() relies on that. A list that is not an array becomes an empty one, so the loop
// below needs no check of its own.
ImageRegenerationDialog::ImageRegenerationDialog(QWidget* parent, const app::Json& items, const app::Json& selected_record)
    : QDialog(parent), selected(selected_record), items_(items.is_array() ? items : app::Json::array()) {
    make_modal_surface(this);
    setWindowTitle("重生图片");
    setMinimumWidth(440);
    resize(500, 320);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(new DialogTitleBar(this, windowTitle()));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(22, 16, 22, 18);
    body->setSpacing(8);
    if (!selected.is_null()) {
        auto* label = new QLabel(display_text(selected));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setStyleSheet("font-size:16px;font-weight:700");
        body->addWidget(label);
    } else {
        asset_combo = new IconComboBox("layers");
        asset_combo->setAccessibleName("重生对象");
        // The item's data is the record's index in items_, so request() finds the record without
        // comparing display texts, which may repeat.
        for (std::size_t i = 0; i < items_.size(); ++i) asset_combo->addItem(display_text(items_[i]), int(i));
        body->addWidget(asset_combo);
    }
    body->addWidget(new QLabel("追加提示词（可选）"));
    prompt_input = new TextEdit;
    prompt_input->setObjectName("imagePromptAddition");
    prompt_input->setAcceptRichText(false);
    prompt_input->setPlaceholderText("例如：窗边的光更柔和，保留原来的空间布局。");
    prompt_input->setAccessibleName("追加提示词（可选）");
    // Tab moves on to the buttons instead of putting a tab character into the text.
    prompt_input->setTabChangesFocus(true);
    prompt_input->setMinimumHeight(100);
    body->addWidget(prompt_input, 1);
    auto* hint = new QLabel("文字只追加到本次生成。留空时使用原提示词。");
    hint->setObjectName("muted");
    hint->setWordWrap(true);
    body->addWidget(hint);
    body->addSpacing(6);
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* cancel = dialog_button("取消", {"close"}, 80);
    cancel->setFixedHeight(40);
    connect(cancel, &::QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    auto* ok = dialog_button("确认重生", {"restart", true}, 110);
    ok->setObjectName("primary");
    ok->setProperty("compact", true);
    ok->setFixedHeight(40);
    connect(ok, &::QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(ok);
    body->addLayout(footer);
    root->addLayout(body, 1);
    prompt_input->setFocus();
}

// With a combo box, the chosen index is looked up in items_: data 2 returns items_[2]. An empty
// list has no current item, so its data is invalid and the record comes back null.
std::pair<app::Json, QString> ImageRegenerationDialog::request() const {
    app::Json item = selected;
    if (asset_combo) {
        const QVariant data = asset_combo->currentData();
        item = data.isValid() ? items_[static_cast<std::size_t>(data.toInt())] : app::Json();
    }
    return {item, prompt_input->toPlainText().trimmed()};
}

}  // namespace desktop
