// The name space of one result document ("Documents" of a search name
// space): the URLs that open the document in the document view (as HTML,
// raw bytes, highlight XML or PDF with highlights), its MIME type, its
// collection's path, name and alias, and any of its result fields.
//
// The search name space makes one for each row of the page at the row's
// first access and keeps it until its cleanup, so a template may hold
// several rows at once.
#ifndef ZEL_SERVER_WSO_DOCNS_H
#define ZEL_SERVER_WSO_DOCNS_H

#include <string>

#include "engine/api/zel.h"
#include "server/namesp/namespace.h"
#include "server/tutil/verrorstack.h"

class VSearchNS;

class VDocNS : public VErrorStack, public VNSInterface {
 public:
  VDocNS(_GsvRec* gsv, Heap* heap) : VErrorStack(gsv, heap) {}
  ~VDocNS() override { Cleanup(); }

  // 0; -2 when already bound, no search, or N is not on the page.
  int Init(VSearchNS* search, int n, const char* name);
  int Cleanup() override;
  bool Ready() const { return m_search != nullptr; }
  const char* GetName() override { return m_name.c_str(); }
  int GetPropByName(const char* name, _NsProp* out, int index) override;

  const std::string& GetDocCommonUrl();
  const std::string& GetDocHtmlUrl();
  const std::string& GetDocRawUrl();
  const std::string& GetDocXml();
  const std::string& GetDocXmlUrl();
  const std::string& GetDocPdfUrl();
  ZelCollectionRec* GetDocCollection();
  const std::string& GetDocCollectionPath();
  const std::string& GetDocCollectionName();
  const std::string& GetDocCollectionAlias();

 private:
  std::string m_name;
  VSearchNS* m_search = nullptr;
  int m_n = 0;
  std::string m_common, m_html, m_raw, m_xml, m_xmlUrl, m_pdfUrl;
  std::string m_collPath, m_collName, m_collAlias;
  bool m_haveColl = false, m_havePath = false, m_haveNames = false;
  ZelCollectionRec* m_coll = nullptr;
  std::string m_value;  // a field read from the engine
};

#endif
