#pragma once
// The language-model client's error family. LLMCancelled deliberately stands
// outside LLMError, so a handler for failed calls never swallows a user's stop.
#include <string>

#include "app/base/errors.h"

namespace app::llm {

// A failure the client recognises: refused request, stopped or filtered
// answer, model refusal, missing key. The message is shown to the user.
class LLMError : public Error {
public:
    using Error::Error;
};

// The provider answered successfully but supplied no usable JSON.
class LLMOutputError : public LLMError {
public:
    using LLMError::LLMError;
};

// The service answered with an HTTP status of 400 or more.
class LLMRequestError : public LLMError {
public:
    explicit LLMRequestError(int status);
    const int status;
};

// The user cancelled the request.
class LLMCancelled : public Error {
public:
    using Error::Error;
};

// Upper bound, in seconds, of the time-out of one request to a model service.
inline constexpr int REQUEST_TIMEOUT_CAP_SECONDS = 150;

}  // namespace app::llm
