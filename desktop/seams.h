#pragma once
// The three places where the window meets the user's desktop outside its own
// widgets: modal questions and file choosers, the time, and the system's
// default application. Pages call them through here so tests can answer the
// dialogs, move the clock and see what would have been opened.
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "app/base/json.h"

class QWidget;

namespace desktop {

class DialogService {
public:
    virtual ~DialogService() = default;
    virtual void notice(QWidget* parent, const QString& title, const QString& message);
    virtual bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label);
    // True for `discard_label`; the default answer, `keep_label`, gives false.
    virtual bool confirm_discard(QWidget* parent, const QString& title, const QString& message,
                                 const QString& discard_label, const QString& keep_label);
    // `purpose` names the remembered folder of this kind of chooser.
    virtual QStringList open_files(QWidget* parent, const QString& purpose, const QString& title,
                                   const QString& fallback, const QString& filters, bool multiple);
    virtual QString open_directory(QWidget* parent, const QString& purpose, const QString& title,
                                   const QString& fallback);
    // The request of one image regeneration: (chosen record, trimmed one-time
    // addition), or nothing when the user cancels.
    virtual std::optional<std::pair<app::Json, QString>> image_regeneration(QWidget* parent, const app::Json& items,
                                                                            const app::Json& selected);
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch, as stored in status files.
    virtual double now() const;
    // Seconds on a clock that never goes back, for intervals.
    virtual double monotonic() const;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Hands a local file or folder to the system's default application.
    virtual bool open(const QString& path);
};

DialogService& dialogs();
Clock& clock();
Opener& opener();

// Replace a seam (tests); nullptr restores the real one. The caller keeps ownership.
void set_dialogs(DialogService* service);
void set_clock(Clock* clock);
void set_opener(Opener* opener);

}  // namespace desktop
