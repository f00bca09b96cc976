#pragma once
// The text of whatever a call throws, for tests that compare messages.
#include <exception>
#include <string>

namespace test_support {

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace test_support
