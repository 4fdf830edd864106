#pragma once
// The library's records as the reading tools answer them, written member by
// member: their members keep the record's order (a JSON value would sort
// them).
#include "velmora_common/json_out.hpp"
#include "velmora_cite/library_listing.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

// The 13 members in record order, `supplements` only when there are some,
// date-times in RFC 3339 UTC with the fewest fraction digits. A path or a
// text that is not UTF-8 fails the text rather than being altered.
void write_json(common::JsonOut& w, const Entry& entry);

// {key, title, doi, has_pdf, has_ocr, has_embedding} in that order, doi null
// when absent.
void write_json(common::JsonOut& w, const LibraryListing& row);

}  // namespace velmora::cite
