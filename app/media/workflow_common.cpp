/*
 * Helpers that read JSON members and check web addresses and HTTP statuses; a lookup that finds
 * nothing gives null, which the emptiness test accepts, so the two chain directly.
 */
#include "app/media/workflow_common.h"

#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/media_core.h"

namespace app::media::workflow {

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_form(v); }

bool empty(const Json* v) { return v == nullptr || value::is_empty(*v); }

// The pointer refers into `object` itself, so it must not outlive it.
const Json* member(const Json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool absolute_web(const std::string& url) {
    const std::string lower = text::ascii_lower(url);
    std::string rest;
    if (text::starts_with(lower, "http://")) rest = url.substr(7);
    else if (text::starts_with(lower, "https://")) rest = url.substr(8);
    else return false;
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    return !host.empty() && host[0] != ':';
}

// A redirect status such as 302 throws as well.
void require_2xx(const http::Response& r, const std::string& url) {
    if (r.status < 200 || r.status > 299)
        throw http::StatusError(r.status, "HTTP " + std::to_string(r.status) + "：" + address_for_message(url));
}

}  // namespace app::media::workflow
