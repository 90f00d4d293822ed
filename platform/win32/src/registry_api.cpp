// The registry of the Win32 stand-in: an in-memory tree loaded from, and
// written back to, one text file per change (see winstandin/registry.h).
//
// File format (one record a line, tokens separated by one space):
//   WINSTANDIN-REGISTRY 1
//   key HKEY_LOCAL_MACHINE\Software\Classes
//   value "name" TYPE "data"
// Every key is written on its own `key` line, parents first; the `value`
// lines that follow belong to it. Key name components, value names and data
// are escaped: bytes outside '!'..'~' and the characters % " \ are written as
// %XX, so REG_SZ data stays readable and binary data is safe. TYPE is the
// decimal REG_* code. Unreadable lines are skipped.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state_folder.h"

namespace {

constexpr const char* kHeader = "WINSTANDIN-REGISTRY 1";
// Levels of keys below a root (HKEY_LOCAL_MACHINE\a is one), as on Windows.
constexpr size_t kMaxDepth = 512;
// Characters of one key name (one component of a path), as on Windows.
constexpr size_t kMaxKeyName = 255;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-cased name: case-insensitive order
  std::vector<Value> values;                             // in the order first set

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Takes the subtree apart without recursion, so no depth of keys can
  // overflow the stack: the nodes of every level are moved into one list
  // (moving map nodes allocates nothing) and each is freed once it holds no
  // subkeys of its own.
  ~Key() {
    std::multimap<std::string, std::unique_ptr<Key>> doomed;
    doomed.merge(subkeys);
    while (!doomed.empty()) {
      auto node = doomed.extract(doomed.begin());
      doomed.merge(node.mapped()->subkeys);
    }
  }

  Key* Child(const std::string& n) const {
    auto it = subkeys.find(Lower(n));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  Key* AddChild(const std::string& n) {
    auto& slot = subkeys[Lower(n)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = n;
    }
    return slot.get();
  }
  Value* FindValue(const std::string& n) {
    for (Value& v : values)
      if (SameName(v.name, n)) return &v;
    return nullptr;
  }
};

using Path = std::vector<std::string>;

// Splits a subkey name at `\`, skipping empty components.
Path Split(const char* s) {
  Path out;
  if (s == nullptr) return out;
  std::string cur;
  for (const char* p = s; *p; ++p) {
    if (*p == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// True when a component of the path is longer than a key name may be.
bool HasOverlongName(const Path& p) {
  return std::any_of(p.begin(), p.end(), [](const std::string& n) { return n.size() > kMaxKeyName; });
}

// ---- Escaping -----------------------------------------------------------

std::string Escape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (c < '!' || c > '~' || c == '%' || c == '"' || c == '\\') {
      r.push_back('%');
      r.push_back(hex[c >> 4]);
      r.push_back(hex[c & 15]);
    } else {
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A quoted escaped token: "..." with no quote inside.
bool Unquote(const std::string& tok, std::string* out) {
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return false;
  return Unescape(tok.substr(1, tok.size() - 2), out);
}

// ---- The tree -----------------------------------------------------------

// The whole registry: one unnamed key whose children are the roots.
struct Tree {
  Key top;

  Tree() { EnsureRoots(); }

  // Back to the empty registry (the roots only).
  void Clear() {
    top.subkeys.clear();
    top.values.clear();
    EnsureRoots();
  }

  void EnsureRoots() {
    top.AddChild("HKEY_LOCAL_MACHINE")->AddChild("Software")->AddChild("Classes");
    top.AddChild("HKEY_CURRENT_USER");
    top.AddChild("HKEY_USERS");
  }

  Key* Find(const Path& p) {
    Key* k = &top;
    for (const std::string& n : p) {
      k = k->Child(n);
      if (k == nullptr) return nullptr;
    }
    return k;
  }

  // The stored spelling of an existing path.
  Path Canonical(const Path& p) {
    Path out;
    Key* k = &top;
    for (const std::string& n : p) {
      k = k->Child(n);
      if (k == nullptr) return p;
      out.push_back(k->name);
    }
    return out;
  }
};

// Reads the records of a registry file into tree; false when a key is
// nested deeper than a registry holds (the file is then damaged).
bool ParseInto(const std::string& text, Tree* tree) {
  std::istringstream in(text);
  std::string line;
  Key* current = nullptr;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      first = false;
      if (line == kHeader) continue;
    }
    if (line.compare(0, 4, "key ") == 0) {
      current = &tree->top;
      std::string comp;
      std::string rest = line.substr(4);
      Path raw;
      size_t start = 0;
      while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) raw.push_back(rest.substr(start, end - start));
        start = end + 1;
      }
      if (raw.size() > kMaxDepth + 1) return false;  // the root, then at most kMaxDepth keys
      for (const std::string& r : raw) {
        if (!Unescape(r, &comp) || comp.empty()) {
          current = nullptr;
          break;
        }
        current = current->AddChild(comp);
      }
      if (current == &tree->top) current = nullptr;
    } else if (line.compare(0, 6, "value ") == 0 && current != nullptr) {
      std::istringstream f(line.substr(6));
      std::string name_tok, data_tok;
      unsigned long type = 0;
      if (!(f >> name_tok >> type >> data_tok)) continue;
      Value v;
      if (!Unquote(name_tok, &v.name) || !Unquote(data_tok, &v.data)) continue;
      v.type = static_cast<DWORD>(type);
      if (Value* old = current->FindValue(v.name)) {
        *old = v;
      } else {
        current->values.push_back(v);
      }
    }
  }
  tree->EnsureRoots();
  return true;
}

void WriteKey(const Key& k, const std::string& path, std::string* out) {
  if (!path.empty()) {
    *out += "key " + path + "\n";
    for (const Value& v : k.values)
      *out += "value \"" + Escape(v.name) + "\" " + std::to_string(v.type) + " \"" + Escape(v.data) + "\"\n";
  }
  for (const auto& [lower, child] : k.subkeys) {
    (void)lower;
    WriteKey(*child, path.empty() ? Escape(child->name) : path + "\\" + Escape(child->name), out);
  }
}

// ---- The file -------------------------------------------------------------

// The registry file: WINSTANDIN_REGISTRY as given, else the per-user default.
// *isDefault tells which, since only the default's directories may be made.
std::string RegistryPath(bool* isDefault) {
  *isDefault = false;
  if (const char* p = std::getenv("WINSTANDIN_REGISTRY"); p != nullptr && *p) return p;
  *isDefault = true;
  return winstandin::StateFolder() + "/registry";
}

void MakeParentDirs(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) winstandin::MakeFolders(file.substr(0, slash));
}

// Holds the exclusive flock on "<registry>.lock" for one change, so that the
// read-change-write of one process never interleaves with another's. Readers
// take no lock: a change replaces the file whole by a rename, so a reader
// sees the old or the new registry, and a registry whose folder it cannot
// write (another user's) still serves its reads.
class WriteLock {
 public:
  WriteLock(const std::string& path, bool isDefault) {
    if (isDefault) MakeParentDirs(path);
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when the start of a file says it is a registry this layer wrote:
// empty, or the header line first.
bool HasHeader(const std::string& head) {
  const std::string header = std::string(kHeader) + "\n";
  return head.empty() || head == kHeader || head.compare(0, header.size(), header) == 0;
}

// ERROR_BADDB when a file is at path that this layer did not write (see
// Load), before anything is made beside it.
LSTATUS CheckOurs(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ERROR_SUCCESS;  // missing, or Load will say why
  struct stat st {};
  LSTATUS rc = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = ERROR_BADDB;
  } else {
    std::string head(std::strlen(kHeader) + 1, '\0');
    const ssize_t n = pread(fd, &head[0], head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!HasHeader(head)) rc = ERROR_BADDB;
  }
  close(fd);
  return rc;
}

// The last registry read (or written) by this process, kept while the file
// it came from is still the one at the path, so that a call re-reads the
// file only when it changed. The file is held open: its inode number then
// cannot be given to a new file while the cache compares against it.
// Invariant: every field, the tree included, is read and changed only with
// CacheLock() held, for the whole of a registry call.
struct Cache {
  std::string path;
  bool valid = false;
  int fd = -1;        // -1 with valid: there was no file (an empty registry)
  struct stat st {};  // fstat of fd when read or written
  Tree tree;
};

// Built while the library loads and held across fork(), so a child never
// inherits it locked.
std::mutex& CacheLock() {
  static std::mutex* lock = [] {
    auto* m = new std::mutex;
    pthread_atfork([] { CacheLock().lock(); }, [] { CacheLock().unlock(); }, [] { CacheLock().unlock(); });
    return m;
  }();
  return *lock;
}
[[maybe_unused]] const bool g_cacheLockAtLoad = (CacheLock(), true);

Cache& TheCache() {
  static auto* c = new Cache();  // never destroyed: no exit-order hazard
  return *c;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The cached tree still shows what is at the path.
bool Fresh(const Cache& c, const std::string& path) {
  if (!c.valid || c.path != path) return false;
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) return c.fd < 0 && errno == ENOENT;
  return c.fd >= 0 && SameFile(now, c.st);
}

void Forget(Cache* c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->valid = false;
}

// Reads the file into the cache. A missing or empty file is an empty
// registry; anything but a regular file that starts with the header line
// is not one of ours (ERROR_BADDB), and is never read further or written
// over; a key nested deeper than a registry holds is damage (ERROR_BADDB).
LSTATUS Load(const std::string& path, Cache* c) {
  Forget(c);
  c->tree.Clear();
  // Not blocking: a FIFO at the path must not hang the caller.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) return ERROR_READ_FAULT;
    c->path = path;
    c->valid = true;
    return ERROR_SUCCESS;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_BADDB;
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return ERROR_READ_FAULT;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!HasHeader(text.substr(0, std::strlen(kHeader) + 1)) || !ParseInto(text, &c->tree)) {
    close(fd);
    c->tree.Clear();
    return ERROR_BADDB;
  }
  c->path = path;
  c->fd = fd;
  c->st = st;
  c->valid = true;
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "<registry>.tmp.": the start of the name of a change being written.
std::string TempPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
}

// Removes the temporary files that writers killed in the middle of a change
// left beside the registry. Called with the write lock held: a temporary
// file lives only while its writer holds that lock, so every one found then
// is stale.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = TempPrefix(path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Only names of the form <registry>.tmp.PID.THREAD.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos || dot == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != dot)
      continue;
    stale.push_back(dir + "/" + name);
  }
  closedir(d);
  for (const std::string& f : stale) unlink(f.c_str());
}

// Writes a temporary file beside the registry and renames it over the old
// one, so a reader sees either the whole old or the whole new registry. The
// new file becomes the cache's.
bool Save(const std::string& path, Cache* c) {
  std::string text = std::string(kHeader) + "\n";
  WriteKey(c->tree.top, "", &text);
  std::ostringstream tmp;
  tmp << path << ".tmp." << getpid() << "." << std::this_thread::get_id();
  int fd = open(tmp.str().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (WriteAll(fd, text) && rename(tmp.str().c_str(), path.c_str()) == 0) {
    // Taken after the rename, which changes the file's ctime.
    if (fstat(fd, &st) == 0) {
      if (c->fd >= 0) close(c->fd);
      c->fd = fd;
      c->st = st;
      c->path = path;
      c->valid = true;
    } else {
      close(fd);
      Forget(c);
    }
    return true;
  }
  close(fd);
  unlink(tmp.str().c_str());
  return false;
}

// The status for the exception being handled: every exported function
// ends in `catch (...) { return Failure(); }`, so none lets one escape.
LSTATUS Failure() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Runs fn on the registry: as the file is now for a read, and under the
// write lock for a change (the tree is written back when fn sets *changed).
// The file is read again only when it is no longer the one read last.
template <class F>
LSTATUS WithTree(bool exclusive, F fn) {
  try {
    std::lock_guard<std::mutex> g(CacheLock());
    Cache& cache = TheCache();
    try {
      bool isDefault = false;
      std::string path = RegistryPath(&isDefault);
      std::unique_ptr<WriteLock> lock;
      if (exclusive) {
        if (LSTATUS e = CheckOurs(path)) return e;
        lock = std::make_unique<WriteLock>(path, isDefault);
        if (!lock->ok()) return ERROR_WRITE_FAULT;
        RemoveStaleTemporaries(path);
      }
      if (!Fresh(cache, path)) {
        if (LSTATUS e = Load(path, &cache)) return e;
      }
      bool changed = false;
      LSTATUS rc = fn(cache.tree, changed);
      if (exclusive && changed && !Save(path, &cache)) {
        // The tree holds a change the file does not: read the file again next time.
        Forget(&cache);
        return ERROR_WRITE_FAULT;
      }
      return rc;
    } catch (...) {
      // A change may have stopped half-way in the tree.
      if (exclusive) Forget(&cache);
      throw;
    }
  } catch (...) {
    return Failure();
  }
}

// ---- Key handles --------------------------------------------------------

struct OpenKey {
  Path path;
  REGSAM access = 0;
  bool predefined = false;
};

REGSAM MapAccess(REGSAM sam) {
  REGSAM r = sam;
  if (sam & GENERIC_READ) r |= KEY_READ;
  if (sam & GENERIC_WRITE) r |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  if (sam & (GENERIC_ALL | kMaximumAllowed)) r |= KEY_ALL_ACCESS;
  return r;
}

// The process's open key handles. Invariant: Keys() and g_next_key are
// touched only with KeysLock() held; handle values come from that counter
// and are never reused.
std::mutex& KeysLock() {
  static std::mutex m;
  return m;
}
std::map<uintptr_t, OpenKey>& Keys() {
  static std::map<uintptr_t, OpenKey> keys;
  return keys;
}
uintptr_t g_next_key = 0x1000;

bool Predefined(HKEY h, OpenKey* out) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  out->access = KEY_ALL_ACCESS;
  out->predefined = true;
  if (v == reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT)) {
    out->path = {"HKEY_LOCAL_MACHINE", "Software", "Classes"};
  } else if (v == reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE)) {
    out->path = {"HKEY_LOCAL_MACHINE"};
  } else if (v == reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER)) {
    out->path = {"HKEY_CURRENT_USER"};
  } else if (v == reinterpret_cast<uintptr_t>(HKEY_USERS)) {
    out->path = {"HKEY_USERS"};
  } else {
    return false;
  }
  return true;
}

bool Resolve(HKEY h, OpenKey* out) {
  if (Predefined(h, out)) return true;
  std::lock_guard<std::mutex> g(KeysLock());
  auto it = Keys().find(reinterpret_cast<uintptr_t>(h));
  if (it == Keys().end()) return false;
  *out = it->second;
  return true;
}

HKEY NewHandle(const Path& p, REGSAM access) {
  std::lock_guard<std::mutex> g(KeysLock());
  uintptr_t v = g_next_key;
  g_next_key += 4;
  Keys()[v] = OpenKey{p, MapAccess(access), false};
  return reinterpret_cast<HKEY>(v);
}

Path Join(const Path& a, const Path& b) {
  Path r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// HKLM\SYSTEM\CurrentControlSet\Control\hivelist: on Windows the key that
// names the file behind each hive. Here one file holds the whole registry;
// the key is not in it but opens for reading, and its one value,
// "\REGISTRY\MACHINE\SOFTWARE", names that file.
const char* const kHiveListPath[] = {"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Control", "hivelist"};
constexpr char kSoftwareHive[] = "\\REGISTRY\\MACHINE\\SOFTWARE";

bool IsHiveList(const Path& p) {
  constexpr size_t n = sizeof(kHiveListPath) / sizeof(kHiveListPath[0]);
  if (p.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!SameName(p[i], kHiveListPath[i])) return false;
  return true;
}

// The key that a handle names, or the status to give back when it is gone.
LSTATUS KeyOf(Tree& t, const OpenKey& k, Key** out) {
  *out = t.Find(k.path);
  return *out ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

std::string NameOrEmpty(LPCSTR s) { return s ? std::string(s) : std::string(); }

// Copies data under the query size rules: NULL buffer asks for the size, too
// small a buffer gives ERROR_MORE_DATA with the size needed.
LSTATUS CopyData(const std::string& data, LPBYTE buf, LPDWORD cb) {
  if (cb == nullptr) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD need = static_cast<DWORD>(data.size());
  if (buf == nullptr) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(buf, data.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

// Copies a name under the enumeration rules: *cch counts the terminator on
// entry and excludes it on success.
LSTATUS CopyName(const std::string& name, LPSTR buf, LPDWORD cch) {
  if (buf == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS CreateKey(HKEY hKey, LPCSTR lpSubKey, REGSAM sam, PHKEY phkResult, LPDWORD disposition) try {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  const Path rel = Split(lpSubKey);
  // Below the root, at most kMaxDepth levels of names of at most kMaxKeyName
  // characters; refused before anything is made.
  if (base.path.size() - 1 + rel.size() > kMaxDepth || HasOverlongName(rel)) return ERROR_INVALID_PARAMETER;
  Path canonical;
  DWORD disp = REG_OPENED_EXISTING_KEY;
  LSTATUS rc = WithTree(true, [&](Tree& t, bool& changed) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    Path full = base.path;
    for (const std::string& n : rel) {
      Key* c = k->Child(n);
      if (c == nullptr) {
        if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        c = k->AddChild(n);
        changed = true;
        disp = REG_CREATED_NEW_KEY;
      }
      k = c;
      full.push_back(c->name);
    }
    canonical = full;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(canonical, sam);
  if (disposition) *disposition = disp;
  return ERROR_SUCCESS;
} catch (...) {
  return Failure();
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) try {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  const Path rel = Split(lpSubKey);
  // A name no key can have is refused as a name, not looked for.
  if (HasOverlongName(rel)) return ERROR_INVALID_PARAMETER;
  const Path full = Join(base.path, rel);
  if (IsHiveList(full)) {
    *phkResult = NewHandle(full, samDesired);
    return ERROR_SUCCESS;
  }
  Path canonical;
  LSTATUS rc = WithTree(false, [&](Tree& t, bool&) -> LSTATUS {
    if (t.Find(base.path) == nullptr) return ERROR_KEY_DELETED;
    if (t.Find(full) == nullptr) return ERROR_FILE_NOT_FOUND;
    canonical = t.Canonical(full);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(canonical, samDesired);
  return ERROR_SUCCESS;
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  return CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return CreateKey(hKey, lpSubKey, KEY_ALL_ACCESS, phkResult, nullptr);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) try {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string name = NameOrEmpty(lpValueName);
  if (IsHiveList(base.path)) {
    if (!SameName(name, kSoftwareHive)) return ERROR_FILE_NOT_FOUND;
    bool isDefault = false;
    if (lpType) *lpType = REG_SZ;
    return CopyData(RegistryPath(&isDefault) + '\0', lpData, lpcbData);
  }
  return WithTree(false, [&](Tree& t, bool&) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    Value* v = k->FindValue(name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    return CopyData(v->data, lpData, lpcbData);
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) try {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  const Path full = Join(base.path, Split(lpSubKey));
  return WithTree(false, [&](Tree& t, bool&) -> LSTATUS {
    if (t.Find(base.path) == nullptr) return ERROR_KEY_DELETED;
    Key* k = t.Find(full);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    std::string data;
    if (Value* v = k->FindValue("")) data = v->data;
    if (data.empty() || data.back() != '\0') data.push_back('\0');
    DWORD cb = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
    LSTATUS rc = CopyData(data, reinterpret_cast<LPBYTE>(lpData), lpcbData ? &cb : nullptr);
    if (lpcbData) *lpcbData = static_cast<LONG>(cb);
    return rc;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) try {
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  if ((base.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string name = NameOrEmpty(lpValueName);
  if (name.size() > 16383) return ERROR_INVALID_PARAMETER;
  std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return WithTree(true, [&](Tree& t, bool& changed) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    if (Value* v = k->FindValue(name)) {
      v->type = dwType;
      v->data = data;
    } else {
      k->values.push_back(Value{name, dwType, data});
    }
    changed = true;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData) try {
  if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY sub = nullptr;
  LSTATUS rc = CreateKey(hKey, lpSubKey, KEY_SET_VALUE, &sub, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(sub, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                      static_cast<DWORD>(std::strlen(lpData) + 1));
  RegCloseKey(sub);
  return rc;
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) try {
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  if ((base.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string name = NameOrEmpty(lpValueName);
  return WithTree(true, [&](Tree& t, bool& changed) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](const Value& v) { return SameName(v.name, name); });
    if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
    k->values.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) try {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  const Path full = Join(base.path, Split(lpSubKey));
  // An empty name means the handle's own key; the roots cannot go.
  if (full.size() <= 1 || (base.predefined && full.size() == base.path.size())) return ERROR_ACCESS_DENIED;
  return WithTree(true, [&](Tree& t, bool& changed) -> LSTATUS {
    if (t.Find(base.path) == nullptr) return ERROR_KEY_DELETED;
    Key* k = t.Find(full);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    if (!k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    Path parent(full.begin(), full.end() - 1);
    t.Find(parent)->subkeys.erase(Lower(full.back()));
    changed = true;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) try {
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  const Path rel = Split(lpSubKey);
  const Path full = Join(base.path, rel);
  return WithTree(true, [&](Tree& t, bool& changed) -> LSTATUS {
    if (t.Find(base.path) == nullptr) return ERROR_KEY_DELETED;
    Key* k = t.Find(full);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    if (rel.empty() || full.size() <= 1) {
      // The key itself stays; only what it holds goes.
      k->subkeys.clear();
      k->values.clear();
    } else {
      Path parent(full.begin(), full.end() - 1);
      t.Find(parent)->subkeys.erase(Lower(full.back()));
    }
    changed = true;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) try {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  if ((base.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  return WithTree(false, [&](Tree& t, bool&) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    if (dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, dwIndex);
    LSTATUS rc = CopyName(it->second->name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) try {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
  if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return WithTree(false, [&](Tree& t, bool&) -> LSTATUS {
    Key* k = nullptr;
    if (LSTATUS e = KeyOf(t, base, &k)) return e;
    if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[dwIndex];
    LSTATUS rc = CopyName(v.name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = v.type;
    return CopyData(v.data, lpData, lpcbData);
  });
} catch (...) {
  return Failure();
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) try {
  OpenKey pre;
  if (Predefined(hKey, &pre)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(KeysLock());
  return Keys().erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
} catch (...) {
  return Failure();
}

}  // extern "C"
