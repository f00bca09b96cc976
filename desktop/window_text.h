#pragma once
// The small text conversions the window's method files share: Qt and UTF-8
// strings both ways, and the text form of record values.
#include <QString>
#include <string>

#include "app/base/fields.h"
#include "app/base/json.h"
#include "app/base/value.h"

namespace desktop {

inline QString q(const std::string& s) { return QString::fromStdString(s); }
inline std::string s(const QString& t) { return t.toStdString(); }
// The value's text form; missing, null and empty values give the empty text.
inline std::string text_of(const app::Json& v) { return app::value::text_or_empty(v); }
inline std::string text_of(const app::Json& record, const char* key) { return text_of(app::fields::_get(record, key)); }
// The window state's project folder; empty when it has none.
inline std::string folder_of(const app::Json& state) { return text_of(state, "folder"); }

}  // namespace desktop
