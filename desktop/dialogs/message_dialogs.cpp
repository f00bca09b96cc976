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

}  // namespace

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
    auto* ok = new QPushButton("确定", nullptr, {"check", true});
    ok->setObjectName("primary");
    ok->setFixedWidth(110);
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

void show_notice(QWidget* parent, const QString& title, const QString& message) {
    HostBlur blur(parent);
    NoticeDialog dialog(parent, title, message);
    dialog.exec();
}

bool ask_confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label) {
    HostBlur blur(parent);
    QDialog dialog(parent);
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
    auto* cancel = new QPushButton("取消", nullptr, {"close"});
    cancel->setFixedWidth(100);
    QObject::connect(cancel, &::QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(cancel);
    auto* ok = new QPushButton(ok_label, nullptr, {"check", true});
    ok->setObjectName("primary");
    ok->setMinimumWidth(120);
    QObject::connect(ok, &::QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(ok);
    body->addLayout(row);
    root->addLayout(body);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace desktop
