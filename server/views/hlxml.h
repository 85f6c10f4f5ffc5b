// Highlight descriptions: the "<XML>" texts the document view writes for
// the outside viewer plug-ins of word-processor and PDF documents, which
// find the query's hits in the document they show themselves. The texts
// are read by those plug-ins and stay byte-exact:
//
//   <XML>
//   <HEAD>                                     word-processor only
//   \t<LINK
//   HREF=<the document's raw URL>
//   \tTITLE="<title>">
//   \t<META NAME=Content-type CONTENT=application/wysiwyg>
//   </HEAD>
//   <BODY Units=Words Mode=Active>
//   (empty line)
//     <HIGHLIGHTS>
//   \t<LOCATION CONTENT=<word> INSTANCE=<n>>     word-processor, one a hit
//   \t<Loc Pg=<page> Pos=<word in the page>>     PDF, one a hit
//     </HIGHLIGHTS>
//   </BODY>
//   (empty line)
//   </XML>
//
// Invariants: the frame is always whole (the closing lines are never cut);
// hit lines are added while the whole text stays within kXmlLimit bytes
// and the rest are dropped; a head that alone passes the limit is written
// whole, with no hit lines. Title and word texts are written with &, <, >
// and " escaped, so a title cannot end its attribute early.
//
// PDF pages: the document's "PageMap" field holds the number of words of
// each page as 16-bit little-endian values. The hit at word p (from 1) is
// on the page found by walking the map from page 0 while p - 1 is greater
// than the words of the pages before plus the page's own; its position is
// p - 1 less the words of the pages before. The walk stops at the last page
// (a hit past the map is placed on it), and with no map every hit is on
// page 0.
#ifndef ZEL_SERVER_VIEWS_HLXML_H
#define ZEL_SERVER_VIEWS_HLXML_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The limit, and the shortest hit line ("\t<Loc Pg=0 Pos=0>\n").
enum : size_t { kXmlLimit = 40960, kXmlShortestLine = 18 };

// One hit: its word position and its word's text.
struct HLDesc {
  uint32_t pos;
  std::string text;
};

// The text with &, <, > and " escaped (for HTML and for attribute values).
std::string HtmlEscaped(const std::string& s);

// The page lengths of a "PageMap" value (a trailing odd byte is ignored).
std::vector<uint16_t> DecodePageMap(const void* data, size_t length);

// The page (from 0) and the position in it (from 0) of the word at p (from 1).
void PdfPageOf(const std::vector<uint16_t>& map, uint32_t p, uint32_t* page, uint64_t* pos);

// The word-processor description: the raw URL and title for its head,
// INSTANCE the occurrence of that word among the hits before it (from 0).
std::string ComposeWysiwyg(const std::string& refUrl, const std::string& title,
                           const std::vector<HLDesc>& hits);
// The PDF description (no head).
std::string ComposePdf(const std::vector<uint16_t>& map, const std::vector<HLDesc>& hits);

#endif  // ZEL_SERVER_VIEWS_HLXML_H
