#pragma once
// Small readers shared by the workflow clients and the provider checks:
// answer members, their text, the absolute-address test and the 2xx check.
#include <memory>
#include <string>

#include "app/base/http.h"
#include "app/base/json.h"

namespace app::media::workflow {

// A text value unchanged, any other value in its plain printed form.
std::string as_text(const Json& v);
// Absent, null, false, zero, or an empty text, list or object.
bool empty(const Json* v);
// The member of an object, or null for a missing key or a non-object.
const Json* member(const Json& object, const std::string& key);
// An absolute http or https address (scheme in any case) with a host.
bool absolute_web(const std::string& url);
// Raises http::StatusError for a final status outside 200-299.
void require_2xx(const http::Response& r, const std::string& url);

// The caller's HTTP client, or one of the call's own, closed when the call ends.
struct CallClient {
    std::unique_ptr<http::Session> owned;
    http::Session* session;
    explicit CallClient(http::Session* given) : session(given) {
        if (!session) {
            owned = std::make_unique<http::Session>();
            session = owned.get();
        }
    }
    http::Session& operator*() const { return *session; }
};

}  // namespace app::media::workflow
