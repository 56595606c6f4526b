#pragma once
// The library's insides that its tests reach (pages of entries, the request gate's clock and
// ungated sends). Never installed: the library's users see only include/.

#include "entries/entries_page.hpp"
#include "http/request_internals.hpp"
