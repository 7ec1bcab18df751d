/*
 * Holds a fixed table of file extensions with their content types, built at compile time, and
 * hands it out as a read-only view.
 */
#include "platform/http/mime_table.hpp"

#include <array>

namespace http {
namespace {

// The row count is part of the type: one row too many doesn't compile, one too few leaves an empty
// entry.
constexpr std::array<MimeEntry, 16> kBuiltin{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

}  // namespace

std::span<const MimeEntry> builtinMimeTypes() { return kBuiltin; }

}  // namespace http
