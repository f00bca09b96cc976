#include "desktop/dialogs/message_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "desktop/seams.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/dialog_title_bar.h"

namespace desktop {

namespace {

bool can_blur(QWidget* w) { return w && w->metaObject()->indexOfMethod("set_blurred(bool)") >= 0; }

QLabel* message_label(const QString& message) {
    auto* label = new QLabel(message);
    label->setWordWrap(true);
    // Messages carry outside text (paths, service errors): never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("font-size:14px");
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
    body->setContentsMargins(22, 16, 22, 10);
    body->addWidget(message_label(message));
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
    body->setContentsMargins(22, 16, 22, 10);
    body->addWidget(message_label(message));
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
