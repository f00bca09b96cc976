#include "app/base/fields.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::fields {

const Json& _get(const Json& record, const char* key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

std::string _join_first(const std::vector<std::string>& issues, std::size_t limit) {
    const std::vector<std::string> head(issues.begin(), issues.begin() + std::min(limit, issues.size()));
    return text::join(head, "；");
}

bool _filled(const Json& value) {
    if (value.is_string()) return !text::strip(value.get_ref<const std::string&>()).empty();
    return value::truthy(value);
}

std::string _text(const Json& value) {
    if (value::is_empty(value)) return "";
    return text::strip(value::text_form(value));
}

double _number(const Json& value) {
    const auto v = value::to_float(value);
    if (!v || !std::isfinite(*v)) return std::numeric_limits<double>::quiet_NaN();
    return *v;
}

long long _episode_int(const Json& value) {
    if (value::is_empty(value)) return 0;
    return value::to_int_or_throw(value);
}

}  // namespace app::fields
