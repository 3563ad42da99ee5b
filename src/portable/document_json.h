// The export document as a JSON tree, for the code that writes it out in its own layout
// (the command-line export) or reads one already parsed.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "portable/document.h"
#include "store/store.h"

namespace qv::portable {

// The export document of `store`'s configuration; with `secrets` also the tokens.
[[nodiscard]] Result<OrderedJson> ExportDocument(store::Store& store, bool secrets);

// Reads an import from a parsed export document. Refuses (kInvalid) another format, a
// version other than kExportVersion (saying whether older or newer) and any malformed part
// of the mappings or the webhooks. A webhook's URL is taken from "secrets" by its place
// in the list, when the name there is the same.
[[nodiscard]] Result<ImportSource> ReadExportDocument(const Json& document);

}  // namespace qv::portable
