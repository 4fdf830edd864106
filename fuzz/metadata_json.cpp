// A metadata-service answer: the first byte picks the reader (Crossref,
// Open Library, Google Books, Unpaywall), the rest is the body. Reading
// never crashes and never builds a value deeper than the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_cite/crossref.hpp"
#include "velmora_cite/google_books.hpp"
#include "velmora_cite/open_library.hpp"
#include "velmora_cite/unpaywall.hpp"

namespace cite = velmora::cite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto m = cite::parse_crossref_envelope(body)) (void)cite::crossref_to_metadata(*m, "10.1000/x");
      break;
    case 1:
      if (auto a = cite::parse_openlibrary_answer(body, "9780262033848"); a && *a) {
        (void)cite::ol_to_metadata(**a, "9780262033848");
      }
      break;
    case 2:
      if (auto v = cite::parse_google_books_answer(body)) {
        for (const auto& volume : *v) (void)cite::google_books_to_metadata(volume, "9780262033848");
      }
      break;
    default: (void)cite::parse_unpaywall_answer(body); break;
  }
  return 0;
}
