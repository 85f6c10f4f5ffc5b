/*
** buildtoc: writes the HTML contents page (TOC) of one documentation set.
**
**   buildtoc carda-id      the current directory is a carda; reads
**                          <carda-id>.titles and <carda-id>.book
**   buildtoc -m section    one manual section; reads the titles file
**                          $MAN_DATA_DIR/$MAN_TITLES_DIR/<section> (and the
**                          fallback language's) and writes the page to
**                          $MAN_DATA_DIR/$MAN_TOC_DIR/<section>
**
** A book file (a node file whose first node is named by the set) may choose
** the kind of contents with "TOCType": "chapter" (ordered by the titles'
** "ChapterTOCWeight"), "fixed" (a page supplied as "TOCFilename"), "custom"
** (refused); anything else gives an alphabetical list.  Where the contents
** would be a single document or a fixed page, the contents path becomes a
** relative symbolic link to it ("../" once for every directory of the
** link's path, then the target; an absolute target as it is).  The page is
** replaced through a temporary file.
**
** Exit status: 0 done, 1 bad usage or configuration, 255 failure.
*/
#include "doctools/doclib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum {
  ERR_BOOKID = -50,
  ERR_CUSTOM = -51,
  ERR_LINK = -52,
  ERR_NOTLINK = -53,
  ERR_OTHERLINK = -54,
  ERR_NOFIXED = -55,
  ERR_MANCHAPTER = -56,
  ERR_INDEXNODES = -57,
  ERR_NOCWD = -21,
};
#define MSG_BOOKID "Warning: .book file with wrong ID: %s"
#define MSG_CUSTOM "Custom TOC scripts not allowed."
#define MSG_LINK "Cannot link %s to %s"
#define MSG_NOTLINK "TOC %s should be a link to %s"
#define MSG_OTHERLINK "TOC %s is a link, but not to %s"
#define MSG_NOFIXED "No path known for fixed TOC."
#define MSG_MANCHAPTER "Chapter TOC not implemented for manual sections."
#define MSG_INDEXNODES "TOC not made: index.html and .node files found."
#define MSG_NOCWD "Cannot read the current directory."

bool gManual = false;


/* ------------------------------------------------------------ entries */

struct tTocEntry {
  char *Name;
  char *Path;
  char *Section;     /* manual section or chapter weight; may be null */
  char *Description; /* may be null */
  int MainEntry;     /* made from a manual page's own name line */
};

void TocFree(void *p) {
  tTocEntry *e = (tTocEntry *)p;
  free(e->Name);
  free(e->Path);
  free(e->Section);
  free(e->Description);
  free(e);
}

const char *TocIndex(const void *p) { return ((const tTocEntry *)p)->Name; }

/* Section and description are kept only when one of them is given; a null
** one then becomes empty. */
tTocEntry *newTocEntry(const char *name, const char *path, const char *section,
                       const char *description, int main) {
  DT_ASSERT(name != nullptr && path != nullptr);
  tTocEntry *e = (tTocEntry *)calloc(1, sizeof(tTocEntry));
  if (!e) return nullptr;
  e->Name = newString(name);
  e->Path = newString(path);
  bool ok = e->Name && e->Path;
  if (section || description) {
    e->Section = newString(section);
    e->Description = newString(description);
    ok = ok && e->Section && e->Description;
  }
  e->MainEntry = main;
  if (!ok) {
    TocFree(e);
    return nullptr;
  }
  return e;
}

/* A new entry of a known name replaces the old one only when both have a
** section and the old one is a main entry. */
int CompareTocEntries(const void *existing, const void *added) {
  const tTocEntry *a = (const tTocEntry *)existing, *b = (const tTocEntry *)added;
  return (a->Section && b->Section && a->MainEntry) ? -1 : 1;
}

AssocArrayPtr NewContents() {
  return AssocArrayPtr(newAssocArray(100, 200, 400, 100, HASH_NOCASE, TocIndex, TocFree,
                                CompareTocEntries));
}

int AddEntry(tAssocArray *contents, const char *name, const char *path, const char *section,
             const char *description, int main) {
  tTocEntry *e = newTocEntry(name, path, section, description, main);
  if (!e || insertAssocArray(contents, e) < 0) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  return 0;
}

tTocEntry *EntryAt(tAssocArray *contents, int i) {
  return (tTocEntry *)baseAssocArray(contents)[i];
}

int OrderCardaTOCByAlpha(const void *a, const void *b) {
  return strdictcmp((*(tTocEntry *const *)a)->Name, (*(tTocEntry *const *)b)->Name);
}

int OrderManTOCByAlpha(const void *a, const void *b) {
  const tTocEntry *x = *(tTocEntry *const *)a, *y = *(tTocEntry *const *)b;
  bool xi = x->Section && stricmp(x->Name, "intro") == 0;
  bool yi = y->Section && stricmp(y->Name, "intro") == 0;
  if (xi != yi) return xi ? -1 : 1;
  return strdictcmp(x->Name, y->Name);
}

int OrderTOCByChapWeights(const void *a, const void *b) {
  const tTocEntry *x = *(tTocEntry *const *)a, *y = *(tTocEntry *const *)b;
  const char *wx = x->Section ? x->Section : "zzzzzz";
  const char *wy = y->Section ? y->Section : "zzzzzz";
  if (*wx >= '0' && *wx <= '9' && *wy >= '0' && *wy <= '9') {
    long long nx = atoll(wx), ny = atoll(wy);
    return nx < ny ? -1 : nx > ny ? 1 : 0;
  }
  return strcmp(wx, wy);
}

/* ------------------------------------------------------------ paths */

const char *Env(const char *name) { return getenv(name); }

/* name inside the set: with MAN_MAIN_PREFIX in manual mode, prefix + id +
** "/" + name; else name. */
std::string MakeTOCPath(const std::string &name, const char *id) {
  const char *prefix = Env("MAN_MAIN_PREFIX");
  if (gManual && prefix) return std::string(prefix) + id + "/" + name;
  return name;
}

std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/* The manual section's contents path; its directory is created.  "" when
** that fails or the environment lacks the parts (reported). */
std::string MakeManTOCPath(const char *section) {
  const char *dataDir = Env("MAN_DATA_DIR"), *tocDir = Env("MAN_TOC_DIR");
  if (!dataDir || !tocDir) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return "";
  }
  std::string dir = std::string(dataDir) + "/" + tocDir;
  if (EnsureDir(dir.c_str()) < 0) return "";
  return dir + "/" + section;
}

/* The text of a link at path that reaches target, both named from the
** current directory: "../" for every directory the link lies below, then
** the target.  An absolute target is used as it is; so is the target's
** absolute path when the link's own path is absolute or climbs out ("..").
** Empty and "." parts of the path lead nowhere and count for nothing. */
std::string TOCLinkText(const std::string &path, const std::string &target) {
  if (!target.empty() && target[0] == '/') return target;
  std::string up;
  bool fromHere = path.empty() || path[0] != '/';
  for (size_t start = 0, slash; fromHere && (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    std::string part = path.substr(start, slash - start);
    if (part == "..") fromHere = false;
    if (!part.empty() && part != ".") up += "../";
  }
  if (fromHere) return up + target;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + target : target;
}

/* Makes path a symbolic link to target (TOCLinkText).  Where the path's
** directory is not writable an existing right link is accepted. */
int MakeTOCLink(const std::string &path, const std::string &target) {
  std::string text = TOCLinkText(path, target);
  std::string dir = DirName(path);
  if (EnsureDir(dir.c_str()) < 0) return -1;
  if (access(dir.c_str(), W_OK) == 0) {
    /* The link is made under a name of its own beside the path and renamed
    ** over it, so that a failure or a kill leaves the page or link that was
    ** there, never nothing. */
    size_t slash = path.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".link" +
                       std::to_string(getpid());
    RemoveLeftTemporaries(path.c_str());
    bool ok = symlink(text.c_str(), temp.c_str()) == 0;
    if (!ok && errno == EEXIST) { /* left by a run that was killed */
      unlink(temp.c_str());
      ok = symlink(text.c_str(), temp.c_str()) == 0;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
      unlink(temp.c_str());
      ok = false;
    }
    if (!ok || SyncFolderOf(path.c_str()) != 0) {
      Error(ERR_LINK, MSG_LINK, path.c_str(), text.c_str());
      return -1;
    }
    return 0;
  }
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) {
    Error(ERR_NOTLINK, MSG_NOTLINK, path.c_str(), text.c_str());
    return -1;
  }
  if (std::string(buf.data(), (size_t)n) != text) {
    Error(ERR_OTHERLINK, MSG_OTHERLINK, path.c_str(), text.c_str());
    return -1;
  }
  return 0;
}

/* ------------------------------------------------------------ titles */

/* Keeps the local node and gives it what the fallback language's node has
** beyond it: its "Name" when the local node has none, and every "SubName"
** whose name part (before " - ") the local node lacks. */
int ManLanguageFallback(const void *existing, const void *added) {
  tNode *local = (tNode *)existing;
  const tNode *other = (const tNode *)added;
  const char *name = GetValue(other, "Name");
  if (name && !GetValue(local, "Name")) SetKeyValue(local, "Name", name);
  auto namePart = [](const char *line) {
    std::string s = line;
    size_t dash = s.find(" - ");
    return dash == std::string::npos ? s : s.substr(0, dash);
  };
  for (int i = GetKeyIndex(other, "SubName"); i > 0; i = GetNextKeyIndex(other, "SubName", i)) {
    std::string part = namePart(GetValueAtIndex(other, i));
    bool known = false;
    for (int j = GetKeyIndex(local, "SubName"); !known && j > 0;
         j = GetNextKeyIndex(local, "SubName", j))
      known = namePart(GetValueAtIndex(local, j)) == part;
    const char *own = GetValue(local, "Name");
    if (own && namePart(own) == part) known = true;
    if (!known) SetKeyValue(local, "SubName", GetValueAtIndex(other, i));
  }
  return 1;
}

/* Reads the set's titles (and in manual mode the fallback language's). */
AssocArrayPtr GetTitlesDatabase(const char *id) {
  AssocArrayPtr titles = NewTitlesArray(gManual ? ManLanguageFallback : nullptr);
  if (!titles) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return nullptr;
  }
  std::string path;
  if (gManual) {
    const char *dataDir = Env("MAN_DATA_DIR"), *titlesDir = Env("MAN_TITLES_DIR");
    if (!dataDir || !titlesDir) {
      Error(ERR_NOCONFIG, MSG_NOCONFIG);
      return nullptr;
    }
    path = std::string(dataDir) + "/" + titlesDir + "/" + id;
  } else {
    path = std::string(id) + ".titles";
  }
  if (ReadNodeFile(path.c_str(), titles.get(), nullptr, nullptr) < 0) {
    Error(ERR_OPEN, MSG_OPEN, path.c_str());
    return nullptr;
  }
  if (gManual) {
    const char *lang = Env("LANG"), *fallback = Env("FALLBACK_LANG");
    if (!lang || !fallback) {
      Error(ERR_NOCONFIG, MSG_NOCONFIG);
      return nullptr;
    }
    if (strcmp(lang, fallback) != 0) {
      const char *manDir = Env("MAN_DIR");
      if (!manDir) {
        Error(ERR_NOCONFIG, MSG_NOCONFIG);
        return nullptr;
      }
      std::string other = std::string("../../") + fallback + "/" + manDir + "/" +
                          Env("MAN_DATA_DIR") + "/" + Env("MAN_TITLES_DIR") + "/" + id;
      if (ReadNodeFile(other.c_str(), titles.get(), nullptr, nullptr) < 0) {
        Error(ERR_OPEN, MSG_OPEN, other.c_str());
        return nullptr;
      }
    }
  }
  return titles;
}

std::string Stripped(const std::string &s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  StripWhitespace(buf.data());
  return buf.data();
}

/* Entries for the names of one name line ("a, b (1) - description"). */
int MakeTOCEntriesFromManLine(tAssocArray *contents, const char *line, const char *path,
                              const char *section, int main) {
  std::string names = line, description;
  bool haveDescription = false;
  size_t dash = names.find(" - ");
  if (dash != std::string::npos) {
    description = Stripped(names.substr(dash + 3));
    haveDescription = true;
    names.resize(dash);
  }
  names = Stripped(names);
  if (!names.empty() && names.back() == ')') {
    size_t open = names.rfind('(');
    if (open != std::string::npos) names = Stripped(names.substr(0, open));
  }
  size_t i = 0;
  while (i < names.size()) {
    size_t end = i;
    while (end < names.size() &&
           !((names[end] == ',' || names[end] == ':') &&
             (end + 1 == names.size() || IsBlank((unsigned char)names[end + 1]))))
      end++;
    std::string name = Stripped(names.substr(i, end - i));
    if (!name.empty() &&
        AddEntry(contents, name.c_str(), path, section,
                 haveDescription ? description.c_str() : nullptr, main) < 0)
      return -1;
    i = end + 1;
  }
  return 0;
}

int MakeAlphaManTOCFromTitles(tAssocArray *contents, tAssocArray *titles, const char *section) {
  for (int i = 0; i < lengthAssocArray(titles); i++) {
    const tNode *node = (const tNode *)baseAssocArray(titles)[i];
    std::string base = node->Name;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    const char *nameLine = GetValue(node, "Name");
    std::string description;
    bool haveDescription = false;
    if (nameLine) {
      if (MakeTOCEntriesFromManLine(contents, nameLine, base.c_str(), section, 1) < 0) return -1;
      const char *dash = strstr(nameLine, " - ");
      if (dash) {
        description = Stripped(dash + 3);
        haveDescription = true;
      }
    }
    const char *desc = haveDescription ? description.c_str() : nullptr;
    if (AddEntry(contents, base.c_str(), base.c_str(), section, desc, 0) < 0) return -1;
    const char *title = GetValue(node, "Title");
    if (title) {
      std::string t = title;
      t = Stripped(t.substr(0, t.find('(')));
      if (!t.empty() && AddEntry(contents, t.c_str(), base.c_str(), section, desc, 0) < 0)
        return -1;
    }
    for (int k = GetKeyIndex(node, "SubName"); k > 0; k = GetNextKeyIndex(node, "SubName", k))
      if (MakeTOCEntriesFromManLine(contents, GetValueAtIndex(node, k), base.c_str(), section,
                                    0) < 0)
        return -1;
  }
  sortAssocArray(contents, OrderManTOCByAlpha);
  return 0;
}

int MakeAlphaCardaTOCFromTitles(tAssocArray *contents, tAssocArray *titles) {
  for (int i = 0; i < lengthAssocArray(titles); i++) {
    const tNode *node = (const tNode *)baseAssocArray(titles)[i];
    const char *title = GetValue(node, "Title");
    if (AddEntry(contents, title ? title : node->Name, node->Name, nullptr, nullptr, 0) < 0)
      return -1;
  }
  sortAssocArray(contents, OrderCardaTOCByAlpha);
  return 0;
}

/* Alphabetical contents; a carda of one document gives only *single. */
int MakeAlphaTOC(tAssocArray *contents, const char *id, std::string *single) {
  AssocArrayPtr titles = GetTitlesDatabase(id);
  if (!titles) return -1;
  if (gManual) return MakeAlphaManTOCFromTitles(contents, titles.get(), id);
  if (MakeAlphaCardaTOCFromTitles(contents, titles.get()) < 0) return -1;
  if (lengthAssocArray(contents) == 1) {
    *single = EntryAt(contents, 0)->Path;
    emptyAssocArray(contents);
  }
  return 0;
}

int MakeChapterTOC(tAssocArray *contents, const char *id, std::string *single, int *alpha) {
  if (gManual) {
    Error(ERR_MANCHAPTER, MSG_MANCHAPTER);
    return -1;
  }
  AssocArrayPtr titles = GetTitlesDatabase(id);
  if (!titles) return -1;
  for (int i = 0; i < lengthAssocArray(titles.get()); i++) {
    const tNode *node = (const tNode *)baseAssocArray(titles.get())[i];
    const char *weight = GetValue(node, "ChapterTOCWeight");
    if (!weight) continue;
    const char *title = GetValue(node, "Title");
    if (AddEntry(contents, title ? title : node->Name, node->Name, weight, nullptr, 0) < 0)
      return -1;
  }
  if (lengthAssocArray(contents) == 0) {
    *alpha = 1;
    return MakeAlphaTOC(contents, id, single);
  }
  sortAssocArray(contents, OrderTOCByChapWeights);
  *alpha = 0;
  if (lengthAssocArray(contents) == 1) {
    *single = EntryAt(contents, 0)->Path;
    emptyAssocArray(contents);
  }
  return 0;
}

struct BookInfo {
  std::string Title, Preface, Fixed;
};

int MakeBookTOC(tAssocArray *contents, const char *id, const std::string &bookPath,
                std::string *single, BookInfo *info, int *alpha) {
  *alpha = 1;
  AssocArrayPtr book(newAssocArray(10, 10, 20, 10, 0, NodeIndex, NodeFree, nullptr));
  if (!book) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  if (ReadNodeFile(bookPath.c_str(), book.get(), nullptr, nullptr) < 0) {
    Error(ERR_OPEN, MSG_OPEN, bookPath.c_str());
    return -1;
  }
  std::string type;
  if (lengthAssocArray(book.get()) > 0) {
    const tNode *first = (const tNode *)baseAssocArray(book.get())[0];
    const char *name = first->Name;
    if (gManual && strrchr(name, '.')) name = strrchr(name, '.') + 1;
    if (strcmp(name, id) == 0) {
      const char *v;
      if ((v = GetValue(first, "Title"))) info->Title = v;
      if ((v = GetValue(first, "TOCType"))) type = v;
      if ((v = GetValue(first, "TOCFilename"))) info->Fixed = MakeTOCPath(v, id);
      if ((v = GetValue(first, "PrefaceURL"))) info->Preface = v;
    } else {
      Error(ERR_BOOKID, MSG_BOOKID, first->Name);
    }
  }
  int rc;
  if (stricmp(type.c_str(), "chapter") == 0) {
    rc = MakeChapterTOC(contents, id, single, alpha);
  } else if (stricmp(type.c_str(), "fixed") == 0) {
    rc = (!info->Fixed.empty() && FileExists(info->Fixed.c_str()))
             ? 0
             : MakeAlphaTOC(contents, id, single);
  } else if (stricmp(type.c_str(), "custom") == 0) {
    Error(ERR_CUSTOM, MSG_CUSTOM);
    return -1;
  } else {
    rc = MakeAlphaTOC(contents, id, single);
  }
  if (rc < 0) return -1;
  if (single->empty()) *single = info->Fixed;
  return 0;
}

/* ------------------------------------------------------------ writing */

std::string HexEscape(const char *text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int WriteTOCHTML(tAssocArray *contents, const std::string &path, const char *id,
                 const BookInfo &info, int alpha) {
  const char *cgi = Env("CGI_MAN");
  if (!cgi) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return -1;
  }
  std::string t = info.Title.empty() ? id : info.Title;
  const char *target = alpha ? "node" : "navlist";
  std::string page;
  page += "<HTML>\n<HEAD>\n<TITLE>" + t + "</TITLE>\n";
  page += "<SCRIPT LANGUAGE=\"JavaScript\">\n<!-- \n";
  page += "if ( parent.LeftHistory != null ) ";
  page += "parent.LeftHistory(document.URL)\n";
  page += "// end of comment -->\n</SCRIPT>\n</HEAD>\n";
  page += "<BODY>\n<H1>";
  if (!info.Preface.empty()) page += "<A HREF=\"" + info.Preface + "\" TARGET=node>";
  page += "<SMALL>" + t + "</SMALL>";
  if (!info.Preface.empty()) page += "</A>";
  page += "</H1>\n<DL COMPACT>\n";
  for (int i = 0; i < lengthAssocArray(contents); i++) {
    const tTocEntry *e = EntryAt(contents, i);
    if (gManual) {
      page += std::string("<DT><A HREF=\"") + cgi + "?" + HexEscape(e->Path) + "+" +
              HexEscape(e->Section) + "\" TARGET=\"" + target + "\" ";
      page += "onClick=\"parent.ShowIntro=1\"><B>";
      page += std::string(e->Name) + "</B></A><DD>" + (e->Description ? e->Description : "") +
              "\n";
    } else {
      page += std::string("<NOBR><A HREF=\"/") + id + "/" + e->Path + "\" TARGET=\"" + target +
              "\"";
      if (!alpha && strncmp(e->Path, "CTOC-", 5) == 0)
        page += std::string(" onClick='parent.node.location=\"/") + id + "/" + (e->Path + 5) +
                "\"'";
      page += std::string(">") + e->Name + "</A></NOBR><P>\n";
    }
  }
  page += "</DL>\n</BODY>\n</HTML>\n";

  /* A link at the contents path (left by a run that found one document) is
  ** replaced by the page, never written through: that would overwrite the
  ** document it points to. */
  tSafeFile sf;
  /* The page's folder is made as a link's would be (MakeTOCLink). */
  if (EnsureDir(DirName(path).c_str()) < 0) return -1;
  if (SafeFileOpen(&sf, path.c_str(), false) < 0) {
    Error(ERR_OPEN, MSG_OPEN, path.c_str());
    return -1;
  }
  bool ok = fwrite(page.data(), 1, page.size(), sf.File) == page.size();
  if (SafeFileClose(&sf, ok) < 0 || !ok) {
    long lines = 0;
    for (char c : page) lines += c == '\n';
    Error(ERR_WRITE, MSG_WRITE, path.c_str(), lines);
    return -1;
  }
  return 0;
}

int WriteTOC(tAssocArray *contents, const char *id, const std::string &single,
             const BookInfo &info, int alpha) {
  const char *tocName = Env("DEFAULT_TOC_NAME");
  if (!tocName) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return -1;
  }
  std::string def = MakeTOCPath(tocName, id);
  std::string manPath;
  if (gManual) {
    manPath = MakeManTOCPath(id);
    if (manPath.empty()) return -1;
  }
  bool written = false;
  if (lengthAssocArray(contents) > 0) {
    const std::string &out = gManual ? manPath : !single.empty() ? single : def;
    if (WriteTOCHTML(contents, out, id, info, alpha) < 0) return -1;
    written = true;
  } else if (single.empty()) {
    Error(ERR_NOFIXED, MSG_NOFIXED);
    return -1;
  }
  /* Only a page that was written is linked to: a fixed page of the section
  ** (nothing written) must not be replaced by a link to a missing page, nor
  ** the page itself by a link to itself (a fixed or default contents path
  ** that names it). */
  const std::string &linkPath = single.empty() ? def : single;
  if (gManual && written && linkPath != manPath && MakeTOCLink(linkPath, manPath) < 0) return -1;
  if (!single.empty() && single != def && MakeTOCLink(def, single) < 0) return -1;
  return 0;
}

/* ------------------------------------------------------------ book files */

std::string FindBookFile(const char *id) {
  if (gManual) {
    std::string own = std::string("man.") + id + ".book";
    if (FileExists(own.c_str())) return own;
    const char *prefixesText = Env("MAN_SECT_PREFIXES");
    char **prefixes = ListFromString(prefixesText ? prefixesText : "");
    std::string found;
    for (int p = 0; prefixes && found.empty() && p < lengthExArray(prefixes); p++) {
      std::string dir = std::string(prefixes[p]) + id;
      char **books = ReadDirectory(dir.c_str(), "*.book");
      if (books && lengthExArray(books) > 0) {
        std::string candidate = dir + "/" + books[0];
        if (FileExists(candidate.c_str())) found = candidate;
      }
      if (books) delExArray(&books);
    }
    if (prefixes) delExArray(&prefixes);
    return found;
  }
  std::string own = std::string(id) + ".book";
  return FileExists(own.c_str()) ? own : "";
}

/* A carda with an index page and node files is not ours to list: that run
** fails, and says why. */
int MakeTOCFromIndex(tAssocArray *contents, const char *id, std::string *single) {
  struct stat st;
  if (stat("index.html", &st) == 0) {
    char **nodes = ReadDirectory(nullptr, "*.node");
    if (!nodes) {
      Error(ERR_NOCWD, MSG_NOCWD);
      return -1;
    }
    int n = lengthExArray(nodes);
    delExArray(&nodes);
    if (n > 0) {
      Error(ERR_INDEXNODES, MSG_INDEXNODES);
      return -1;
    }
  }
  return MakeAlphaTOC(contents, id, single);
}

int MakeTOC(const char *id) {
  AssocArrayPtr contents = NewContents();
  if (!contents) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  std::string single;
  BookInfo info;
  int alpha = 1, rc;
  std::string book = FindBookFile(id);
  if (!book.empty())
    rc = MakeBookTOC(contents.get(), id, book, &single, &info, &alpha);
  else if (gManual)
    rc = MakeAlphaTOC(contents.get(), id, &single);
  else
    rc = MakeTOCFromIndex(contents.get(), id, &single);
  if (rc < 0) return -1;
  return WriteTOC(contents.get(), id, single, info, alpha);
}

}  // namespace

int main(int argc, char **argv) {
  const char *id;
  if (int rc = ToolStart(argc, argv, &gManual, &id)) return rc;
  return MakeTOC(id) < 0 ? 255 : 0;
}
