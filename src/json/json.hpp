#pragma once
// The bridge's one JSON module: the strict readers (json/reader.hpp) and the writer (json/writer.hpp).
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
