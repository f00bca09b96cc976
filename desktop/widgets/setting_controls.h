#pragma once
// Controls of three production settings: the adaptation-strength and
// generation-mode button rows and the labelled episode-shape number capsule.
// They store nothing; the page that owns them keeps the checked marks in line.
#include <QFrame>
#include <QHBoxLayout>
#include <QSpinBox>
#include <functional>
#include <map>
#include <string>

#include "app/base/json.h"
#include "desktop/widgets/push_button.h"

namespace desktop {

// The buttons of one segment row; assistive tools see them as a group named
// after the setting. It paints nothing of its own.
class SegmentGroup : public QWidget {
    Q_OBJECT
public:
    explicit SegmentGroup(const QString& name);
};

class StrengthSegment : public QHBoxLayout {
    Q_OBJECT
public:
    std::map<int, QPushButton*> strength_buttons;
};

class GenerationSegment : public QHBoxLayout {
    Q_OBJECT
public:
    std::map<std::string, QPushButton*> mode_buttons;
};

StrengthSegment* strength_segment(const app::Json& value, const std::function<void(int)>& on_pick);
GenerationSegment* generation_segment(const app::Json& value, const std::function<void(const std::string&)>& on_pick);
QFrame* shape_field(const QString& label, QSpinBox* spin, int width = 58, bool compact = false);

}  // namespace desktop
