#pragma once
// Checks of the API base address.

#include <string_view>

#include "error.h"

namespace truvello {

// Nothing when text is an https URL, or an http URL of a loopback host; else
// "--api-url %q is not a URL" or the https message. URLs are read by libcurl,
// so "cannot load libcurl.so.4: ..." when it cannot be loaded.
Status checkAPIURL(std::string_view text);

// Whether the host of the URL in text is 127.0.0.0/8, ::1 or "localhost".
// False when libcurl cannot be loaded: a host not known to be local never
// gets the shorter polling interval.
bool isLoopback(std::string_view text);

}  // namespace truvello
