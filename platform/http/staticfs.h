// A read-only folder of built-in files served under a path prefix. The
// handler is given the files (platform/base/embedded.h) and the folder
// ("static/"): the request path, without its leading "/", is looked up
// unchanged among the files under that folder. A file is served with the
// content type of its extension (".css" "text/css; charset=utf-8", ".html",
// ".js", ".svg", ".png", ".ico", ".ttf", ".txt"; others sniffed); the folder itself lists its
// entries as an HTML <pre> of links, in name order; anything else is 404
// "404 page not found".
// Thread safety: the handler only reads its files; it may run on any thread.
// Files are sent with "Accept-Ranges: bytes"; a GET or HEAD with one byte
// range ("bytes=a-b", "a-", "-n") gets 206 and that part with its
// Content-Range; a range past the end is 416 with "Content-Range: bytes */N".
// Several ranges, another unit, a malformed header or any If-Range get the
// whole file (200).
#pragma once

#include <span>
#include <string>

#include "platform/base/embedded.h"
#include "platform/http/message.h"

namespace hg::http {

// files must outlive the handler (built-in files live for the whole process).
// folder ends with "/".
Handler staticFolder(std::span<const EmbeddedFile> files, std::string folder);

}  // namespace hg::http
