#pragma once
// The read-only page that sets the source novel beside its adaptation: the
// two core plots side by side, then the core characters as pairs.
#include <QLabel>
#include <QScrollArea>
#include <QString>

#include "app/base/json.h"

namespace desktop {

namespace comparison_texts {
inline constexpr const char* PLOT_SECTION = "核心剧情";
inline constexpr const char* ORIGINAL = "原著";
inline constexpr const char* ADAPTED = "改编稿";
inline constexpr const char* ORIGINAL_CAN_GENERATE = "补生成后可在这里查看原剧情。";
inline constexpr const char* ORIGINAL_NONE = "当前工程没有可用的原剧情对比。";
inline constexpr const char* ADAPTED_NONE = "暂无改编剧情。";
inline constexpr const char* PEOPLE_SECTION = "核心人物对照";
inline constexpr const char* NO_PAIRS = "暂无已核对的人物配对。";
inline constexpr const char* ORIGINAL_PEOPLE = "原著人物";
inline constexpr const char* ADAPTED_PEOPLE = "改编人物";
inline constexpr const char* OCCUPATION = "职业：";
inline constexpr const char* OCCUPATION_NONE = "未交代";
inline constexpr const char* PLOT = "核心剧情：";
inline constexpr const char* PLOT_NONE = "素材未交代";
inline constexpr const char* NO_COUNTERPART = "无对应人物";
}  // namespace comparison_texts

// The whole panel from the comparison record (an object), the bible's logline
// (shown when the record has no adapted plot) and whether a comparison could
// still be made. Returned without a parent.
QScrollArea* comparison_view(const app::Json& data, const app::Json& logline, bool can_generate);
// A plain-text, word-wrapped label; `style` becomes its object name.
QLabel* _label(const QString& text, const QString& style = QString(), bool selectable = false);

}  // namespace desktop
