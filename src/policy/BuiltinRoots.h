// The built-in web roots the default TLS client context factory trusts are decoded once per
// process, on the first context or count asked for; this says whether that has happened.
#pragma once

namespace policy {

bool builtin_roots_decoded();

} // namespace policy
