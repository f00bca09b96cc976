#include "desktop/dialogs/message_dialogs.h"

#include <algorithm>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QScreen>
#include <QLabel>
#include <QVBoxLayout>

#include "desktop/seams.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/dialog_title_bar.h"

namespace desktop {

namespace {

// The message's width: at least the dialogs' least (less their margins), at
// most what still reads as lines rather than a strip.
constexpr int MESSAGE_MIN_WIDTH = 396;
constexpr int MESSAGE_MAX_WIDTH = 860;
constexpr int MESSAGE_MARGIN = 22;

bool can_blur(QWidget* w) { return w && w->metaObject()->indexOfMethod("set_blurred(bool)") >= 0; }

QLabel* message_label(const QString& message, const QWidget* dialog) {
    auto* label = new QLabel(message);
    label->setWordWrap(true);
    // Messages carry outside text (paths, service errors): never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("font-size:14px");
    // A wrapped label's height is not asked for the width the dialog gives it,
    // so a long message (a run's question names many things) came out cut at
    // both ends: the width is fixed here from the longest line, within bounds,
    // and the height follows from it.
    label->ensurePolished();
    const QFontMetrics metrics = label->fontMetrics();
    int natural = 0;
    for (const QString& line : message.split('\n')) natural = std::max(natural, metrics.horizontalAdvance(line));
    // A window is shown at most two thirds of its screen wide.
    const QScreen* screen = dialog->screen();
    const int screen_most = screen ? screen->availableGeometry().width() * 2 / 3 - 2 * MESSAGE_MARGIN : MESSAGE_MAX_WIDTH;
    const int width = std::clamp(natural + 2, MESSAGE_MIN_WIDTH, std::max(MESSAGE_MIN_WIDTH, std::min(MESSAGE_MAX_WIDTH, screen_most)));
    label->setFixedWidth(width);
    label->setMinimumHeight(label->heightForWidth(width));
    return label;
}

// The frame, title and message of a question; its buttons go into the returned row.
QHBoxLayout* question_frame(QDialog& dialog, const QString& title, const QString& message) {
    make_modal_surface(&dialog);
    dialog.setMinimumWidth(440);
    auto* root = new QVBoxLayout(&dialog);
    root->setContentsMargins(0, 0, 0, 14);
    root->addWidget(new DialogTitleBar(&dialog, title));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(MESSAGE_MARGIN, 16, MESSAGE_MARGIN, 10);
    body->addWidget(message_label(message, &dialog));
    body->addSpacing(14);
    auto* row = new QHBoxLayout;
    row->addStretch();
    body->addLayout(row);
    root->addLayout(body);
    return row;
}

}  // namespace

QPushButton* dialog_button(const QString& text, const ButtonGlyph& glyph, int min_width) {
    auto* button = new QPushButton(nullptr, glyph);
    button->show_whole_text(text);
    // A minimum, not a fixed width: the layout still gives the button what its text needs.
    button->setMinimumWidth(min_width);
    return button;
}

void make_modal_surface(QDialog* dialog) {
    dialog->setObjectName("modalSurface");
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
}

HostBlur::HostBlur(QWidget* parent) {
    QWidget* host = parent ? parent->window() : nullptr;
    if (!can_blur(host)) return;
    host_ = host;
    QMetaObject::invokeMethod(host_, "set_blurred", Q_ARG(bool, true));
}

HostBlur::~HostBlur() {
    if (host_) QMetaObject::invokeMethod(host_, "set_blurred", Q_ARG(bool, false));
}

NoticeDialog::NoticeDialog(QWidget* parent, const QString& title, const QString& message) : QDialog(parent) {
    make_modal_surface(this);
    setMinimumWidth(430);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 14);
    root->addWidget(new DialogTitleBar(this, title));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(MESSAGE_MARGIN, 16, MESSAGE_MARGIN, 10);
    body->addWidget(message_label(message, this));
    body->addSpacing(12);
    auto* ok = dialog_button("确定", {"check", true}, 110);
    ok->setObjectName("primary");
    connect(ok, &::QPushButton::clicked, this, &QDialog::accept);
    body->addWidget(ok, 0, Qt::AlignRight);
    root->addLayout(body);
}

void notice(QWidget* parent, const QString& title, const QString& message) {
    dialogs().notice(parent, title, message);
}

bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label) {
    return dialogs().confirm(parent, title, message, ok_label);
}

bool confirm_discard(QWidget* parent, const QString& title, const QString& message, const QString& discard_label,
                     const QString& keep_label) {
    return dialogs().confirm_discard(parent, title, message, discard_label, keep_label);
}

void show_notice(QWidget* parent, const QString& title, const QString& message) {
    HostBlur blur(parent);
    NoticeDialog dialog(parent, title, message);
    dialog.exec();
}

bool ask_confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label) {
    HostBlur blur(parent);
    QDialog dialog(parent);
    QHBoxLayout* row = question_frame(dialog, title, message);
    auto* cancel = dialog_button("取消", {"close"}, 100);
    QObject::connect(cancel, &::QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(cancel);
    auto* ok = dialog_button(ok_label, {"check", true}, 120);
    ok->setObjectName("primary");
    QObject::connect(ok, &::QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(ok);
    return dialog.exec() == QDialog::Accepted;
}

bool ask_discard(QWidget* parent, const QString& title, const QString& message, const QString& discard_label,
                 const QString& keep_label) {
    HostBlur blur(parent);
    QDialog dialog(parent);
    QHBoxLayout* row = question_frame(dialog, title, message);
    // The losing answer is never the default: Enter gives it only once the user has moved the focus onto it.
    auto* discard = dialog_button(discard_label, {"close"}, 120);
    QObject::connect(discard, &::QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(discard);
    auto* keep = dialog_button(keep_label, {"check", true}, 120);
    keep->setObjectName("primary");
    keep->setDefault(true);
    QObject::connect(keep, &::QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(keep);
    keep->setFocus();
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace desktop
