#pragma once
// Scripted stand-ins for the desktop seams: dialogs answered from a queue with
// every text kept, a clock moved by hand, an opener that only records.
#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

#include "desktop/seams.h"

namespace seam_fakes {

struct Shown {
    QString kind;  // "notice", "confirm", "discard", "open_files", "open_directory"
    QString title;
    QString message;
};

class ScriptedDialogs : public desktop::DialogService {
public:
    std::vector<Shown> shown;
    std::deque<bool> confirm_answers;  // an empty queue answers "no"
    std::deque<QStringList> file_answers;
    std::deque<QString> directory_answers;

    void notice(QWidget*, const QString& title, const QString& message) override {
        shown.push_back({"notice", title, message});
    }
    bool confirm(QWidget*, const QString& title, const QString& message, const QString& ok_label) override {
        shown.push_back({"confirm", title, message});
        last_ok_label = ok_label;
        if (confirm_answers.empty()) return false;
        const bool answer = confirm_answers.front();
        confirm_answers.pop_front();
        return answer;
    }
    // Answers of the questions that lose something; an empty queue keeps.
    std::deque<bool> discard_answers;
    QStringList last_discard_labels;  // (discard, keep)
    bool confirm_discard(QWidget*, const QString& title, const QString& message, const QString& discard_label,
                         const QString& keep_label) override {
        shown.push_back({"discard", title, message});
        last_discard_labels = {discard_label, keep_label};
        if (discard_answers.empty()) return false;
        const bool answer = discard_answers.front();
        discard_answers.pop_front();
        return answer;
    }
    QStringList open_files(QWidget*, const QString& purpose, const QString& title, const QString&, const QString&,
                           bool) override {
        shown.push_back({"open_files", title, purpose});
        if (file_answers.empty()) return {};
        QStringList answer = file_answers.front();
        file_answers.pop_front();
        return answer;
    }
    QString open_directory(QWidget*, const QString& purpose, const QString& title, const QString&) override {
        shown.push_back({"open_directory", title, purpose});
        if (directory_answers.empty()) return {};
        QString answer = directory_answers.front();
        directory_answers.pop_front();
        return answer;
    }
    // Answers of the image regeneration request; an empty queue cancels.
    std::deque<std::optional<std::pair<app::Json, QString>>> regeneration_answers;
    std::optional<std::pair<app::Json, QString>> image_regeneration(QWidget*, const app::Json& items,
                                                                    const app::Json& selected) override {
        shown.push_back({"image_regeneration", QString::fromStdString(selected.is_null() ? std::string() : selected.dump()),
                         QString::number(items.size())});
        if (regeneration_answers.empty()) return std::nullopt;
        auto answer = regeneration_answers.front();
        regeneration_answers.pop_front();
        return answer;
    }
    // Texts of the dialogs of one kind, in order.
    QStringList messages(const QString& kind) const {
        QStringList out;
        for (const auto& s : shown)
            if (s.kind == kind) out << s.message;
        return out;
    }
    QString last_ok_label;
};

class ManualClock : public desktop::Clock {
public:
    double wall = 1'800'000'000.0;
    double mono = 1000.0;
    double now() const override { return wall; }
    double monotonic() const override { return mono; }
    void advance(double seconds) {
        wall += seconds;
        mono += seconds;
    }
};

class RecordingOpener : public desktop::Opener {
public:
    QStringList opened;
    bool answer = true;
    bool open(const QString& path) override {
        opened << path;
        return answer;
    }
};

// Installs the fakes for one test and restores the real seams after it.
struct SeamScope {
    ScriptedDialogs dialogs;
    ManualClock clock;
    RecordingOpener opener;
    SeamScope() {
        desktop::set_dialogs(&dialogs);
        desktop::set_clock(&clock);
        desktop::set_opener(&opener);
    }
    ~SeamScope() {
        desktop::set_dialogs(nullptr);
        desktop::set_clock(nullptr);
        desktop::set_opener(nullptr);
    }
    SeamScope(const SeamScope&) = delete;
    SeamScope& operator=(const SeamScope&) = delete;
};

}  // namespace seam_fakes
