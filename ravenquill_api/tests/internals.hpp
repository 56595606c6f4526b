#pragma once
// The library's insides that its tests reach (pages of entries, the request gate's clock and
// ungated sends, the text a pre-filled form's signature covers). Never installed: the library's
// users see only include/.

#include "entries/entries_page.hpp"
#include "forms/normalized_parameters.hpp"
#include "http/request_internals.hpp"
