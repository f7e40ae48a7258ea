#pragma once
// Checks of the API base address.

#include <string_view>

#include "error.h"

namespace truvello {

// Nothing when text is an https URL, or an http URL of a loopback host; else
// "--api-url %q is not a URL" or the https message.
Status checkAPIURL(std::string_view text);

// Whether the host of the URL in text is 127.0.0.0/8, ::1 or "localhost".
bool isLoopback(std::string_view text);

}  // namespace truvello
