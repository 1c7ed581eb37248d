#pragma once
// Choosing the content coding of an answer from the request's Accept-Encoding.
#include "web/message.hpp"

namespace lumivane::web {

// True when the request's Accept-Encoding takes gzip: a "gzip" (or "x-gzip") entry with a
// q-value above 0, or else a "*" entry above 0. Names compare without case; "q=0" (also
// "0.0", "0.000") refuses; an entry whose q-value cannot be read counts as absent. With no
// Accept-Encoding, or an empty one, the answer is not coded.
bool accepts_gzip(const Request& req);

}  // namespace lumivane::web
