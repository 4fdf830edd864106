#include "velmora_cite/internal/xml_events.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace velmora::cite::internal {

namespace {

std::string_view as_view(const xmlChar* s) { return s == nullptr ? std::string_view() : reinterpret_cast<const char*>(s); }

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

struct EntityFree {
  void operator()(xmlEntityPtr e) const { xmlFreeNode(reinterpret_cast<xmlNodePtr>(e)); }
};

// One parse: the pending run of text and how the read ended. libxml2 calls
// back with this as its user data.
class Reader {
 public:
  Reader(xmlParserCtxtPtr ctxt, const std::function<bool(const XmlEvent&)>& on_event)
      : ctxt_(ctxt),
        on_event_(on_event),
        unknown_(xmlNewEntity(nullptr, BAD_CAST "unknown", XML_INTERNAL_GENERAL_ENTITY, nullptr, nullptr, BAD_CAST "")) {}

  [[nodiscard]] XmlReadEnd end() const { return end_; }
  [[nodiscard]] bool reading() const { return !halted_; }

  void start_element(const xmlChar* local, const xmlChar* prefix) {
    flush_text();
    // The parser calls back with the input on the tag's closing "/>" or ">";
    // libxml2's own reader tells empty elements apart the same way.
    const xmlChar* at = ctxt_->input->cur;
    const bool empty = at != nullptr && at[0] == '/' && at[1] == '>';
    const std::string name = qualified(local, prefix);
    if (empty) in_empty_element_ = true;
    emit({empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start, name, {}});
  }

  void end_element(const xmlChar* local, const xmlChar* prefix) {
    if (in_empty_element_) {
      in_empty_element_ = false;
      return;
    }
    flush_text();
    const std::string name = qualified(local, prefix);
    emit({XmlEvent::Kind::End, name, {}});
  }

  void characters(const xmlChar* s, int len) { text_.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len)); }

  // Every reference that is neither predefined nor a character lands here,
  // as the placeholder entity below.
  void unknown_reference() { text_unknown_ = true; }

  // Inside the document type declaration the parser asks whether an entity
  // is declared already: no answer there keeps the declaration unstored.
  [[nodiscard]] xmlEntityPtr entity() const { return ctxt_->inSubset != 0 ? nullptr : unknown_.get(); }

  void error(const xmlError& e) {
    if (!reading()) return;
    if (e.domain == XML_FROM_NAMESPACE || e.level == XML_ERR_WARNING) return;
    // Elements still open when the text runs out: the end of input, not an
    // error of the markup read so far.
    const bool at_end = ctxt_->input != nullptr && ctxt_->input->cur >= ctxt_->input->end;
    if (e.code == XML_ERR_TAG_NOT_FINISHED && at_end) {
      flush_text();
      halt(XmlReadEnd::EndOfInput);
      return;
    }
    halt(XmlReadEnd::Rejected);
  }

  // Markup that only ends a run of text.
  void flush_text() {
    const std::string_view trimmed = trim_blanks(text_);
    if (reading() && (!trimmed.empty() || text_unknown_)) {
      emit({XmlEvent::Kind::Text, {}, text_unknown_ ? std::string_view() : trimmed});
    }
    text_.clear();
    text_unknown_ = false;
  }

 private:
  static std::string qualified(const xmlChar* local, const xmlChar* prefix) {
    if (prefix == nullptr) return std::string(as_view(local));
    return std::string(as_view(prefix)) + ":" + std::string(as_view(local));
  }

  void emit(const XmlEvent& event) {
    if (reading() && !on_event_(event)) halt(XmlReadEnd::Stopped);
  }

  void halt(XmlReadEnd why) {
    if (halted_) return;
    halted_ = true;
    end_ = why;
    xmlStopParser(ctxt_);
  }

  xmlParserCtxtPtr ctxt_;
  const std::function<bool(const XmlEvent&)>& on_event_;
  std::unique_ptr<xmlEntity, EntityFree> unknown_;
  bool halted_ = false;
  XmlReadEnd end_ = XmlReadEnd::EndOfInput;
  std::string text_;
  bool text_unknown_ = false;
  bool in_empty_element_ = false;
};

Reader& reader_of(void* ctx) { return *static_cast<Reader*>(ctx); }

xmlSAXHandler event_handler() {
  xmlSAXHandler h;
  std::memset(&h, 0, sizeof h);
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = [](void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
                        int, int, const xmlChar**) { reader_of(ctx).start_element(local, prefix); };
  h.endElementNs = [](void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
    reader_of(ctx).end_element(local, prefix);
  };
  h.characters = [](void* ctx, const xmlChar* s, int len) { reader_of(ctx).characters(s, len); };
  h.ignorableWhitespace = h.characters;
  h.cdataBlock = [](void* ctx, const xmlChar*, int) { reader_of(ctx).flush_text(); };
  h.comment = [](void* ctx, const xmlChar*) { reader_of(ctx).flush_text(); };
  h.processingInstruction = [](void* ctx, const xmlChar*, const xmlChar*) { reader_of(ctx).flush_text(); };
  h.getEntity = [](void* ctx, const xmlChar*) { return reader_of(ctx).entity(); };
  h.reference = [](void* ctx, const xmlChar*) { reader_of(ctx).unknown_reference(); };
  h.serror = [](void* ctx, xmlErrorPtr e) {
    if (e != nullptr) reader_of(ctx).error(*e);
  };
  // No entityDecl, internalSubset, externalSubset or resolveEntity: nothing
  // is stored and nothing is fetched.
  return h;
}

}  // namespace

XmlReadEnd read_xml_events(std::string_view document, const std::function<bool(const XmlEvent&)>& on_event) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return XmlReadEnd::Rejected;
  // Sets up the library's global tables; libxml2 asks for it once before
  // threads parse.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;

  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
      xmlCreateMemoryParserCtxt(document.data(), static_cast<int>(document.size())), &xmlFreeParserCtxt);
  if (!ctxt) return XmlReadEnd::Rejected;
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);

  // Our handler in place of the context's, as libxml2's xmlSAXUserParseMemory
  // does it, so the options above still apply; the context's own goes back
  // before it is freed.
  xmlSAXHandler handler = event_handler();
  Reader reader(ctxt.get(), on_event);
  xmlSAXHandlerPtr own = ctxt->sax;
  ctxt->sax = &handler;
  ctxt->userData = &reader;
  xmlParseDocument(ctxt.get());
  ctxt->sax = own;
  ctxt->userData = ctxt.get();

  reader.flush_text();
  return reader.end();
}

}  // namespace velmora::cite::internal
