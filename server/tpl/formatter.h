// The formatter and request-filter components: run the template that the
// request's name spaces name ("Template" for the formatter, "Filter" for
// the request filter, whose literal text is not written) over those name
// spaces, writing the page through the request's delivery.
//
// Template names come from the whole stack, so a request may choose its
// template; the name must stay inside the template folders: a name with a
// ".." component, an absolute name, a backslash or an escaped ".", "/" or
// "\" is refused as a file that cannot be opened, before any file is
// looked at. "TemplateDir" in "Config" is one folder, or a list of folders
// of which the first that holds the file is taken.
//
// Error texts name a template by its name under the template folder, never
// by the server's path. A run's work is bounded by "TemplateMaxLoops" loop
// iterations and "TemplateMaxOutput" bytes written, and by four times
// that many bytes of text its expressions take and make (the
// configuration's; generous by default): passing any is a run-time error.
//
// Parsed templates may be cached per component ("EnableScriptCache" "1",
// "On", "Yes" or 1): the store hands one tree to any number of requests at
// once (a tree never changes after parsing) and keeps the first tree
// stored for a path when two requests parse it at the same time. A cached
// tree lives until the component is destroyed, whatever happens to its
// file.
#ifndef QSEARCH_SERVER_TPL_FORMATTER_H
#define QSEARCH_SERVER_TPL_FORMATTER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/namesp/propstore.h"
#include "server/service/servicenode.h"
#include "server/tpl/tpl.h"

struct _GsvRec;
struct _VDelivery;
struct _VosHeap;
struct DriverAttr;

// Parsed templates of one component, by path.
class VParseTreeStore {
 public:
  explicit VParseTreeStore(_GsvRec* gsv) : m_gsv(gsv) {}
  ~VParseTreeStore();
  VParseTreeStore(const VParseTreeStore&) = delete;
  VParseTreeStore& operator=(const VParseTreeStore&) = delete;

  // The cached tree of `path`, or null.
  TplTree* FindParseTree(const std::string& path);
  // Stores `tree` for `path` unless a tree is stored there already; returns
  // the stored tree (the caller frees its own when that is another one), or
  // null when the store holds kMaxTrees already and `tree` stays the
  // caller's.
  TplTree* AddParseTree(const std::string& path, TplTree* tree);
  static constexpr size_t kMaxTrees = 1024;
  // Frees every cached tree.
  void PurgeAllTrees();

 private:
  _GsvRec* m_gsv;
  std::mutex m_mutex;
  std::unordered_map<std::string, TplTree*> m_trees;
};

// The template's own variables, pushed under the component's name. It
// owns its heap: the strings the template stores live until the request's
// name spaces are freed.
class VNSFormatter : public VNSPropStore {
 public:
  // `name` must outlive the object (the components pass literals).
  VNSFormatter(_VosHeap* heap, const char* name);
  ~VNSFormatter() override;
};

// One run of a formatter or request-filter component for one request.
class VFormatter {
 public:
  VFormatter() = default;
  VFormatter(const VFormatter&) = delete;
  VFormatter& operator=(const VFormatter&) = delete;

  // Finds the template and pushes the template's own name space. 0 or a
  // TPL_ERR_* code (reported as the table of codes says).
  int Init(const char* name, _NsRepos* repos, _VDelivery* dlv, VParseTreeStore* store,
           _GsvRec* gsv, int quiet, const char* propertyName);
  // Parses (or takes the cached tree) and runs the template: 0,
  // TPL_STOPPED or a TPL_ERR_* code.
  int Process();

  const std::string& Path() const { return m_path; }

 private:
  int InitTemplateName();
  int FindTemplatePath(const char* name);
  int Report(int code, bool fromInit);
  bool CacheEnabled();

  const char* m_name = "";
  const char* m_propName = "";
  _NsRepos* m_repos = nullptr;
  VParseTreeStore* m_store = nullptr;
  std::string m_path;
  std::string m_template;
  _GsvRec* m_gsv = nullptr;
  _VDelivery* m_dlv = nullptr;
  _NameSpace* m_nsRec = nullptr;
  int m_quiet = 0;
  bool m_refused = false;  // the name leaves the template folders
};

// The components' settings (the README lists them).
struct SvcSettingTable;
extern const SvcSettingTable kFormatterSettings;

// ---- component drivers -------------------------------------------------------

// The driver data of a formatter or request filter: the kernel record and
// the component's cache of parsed templates.
struct VSNFormatterData {
  _GsvRec* gsv;
  VParseTreeStore* store;
  const char* name;
};

int VSNFormatterCreate(void** data, intptr_t argc, char** argv, const DriverAttr* env);
int VSNFormatterDestroy(void* data, intptr_t zero);
short VSNFormatterNew(void* data, void** instance, _NsRepos* repos, _VDelivery* dlv);
short VSNFormatterFree(void* data, void* instance);
short VSNFormatterProcess(void* data, void* instance, _NsRepos* repos, _VDelivery* dlv,
                          _VServiceInfo* info);
short VSNReqFilterProcess(void* data, void* instance, _NsRepos* repos, _VDelivery* dlv,
                          _VServiceInfo* info);


#endif
