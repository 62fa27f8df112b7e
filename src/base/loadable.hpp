#pragma once
// Libraries the program opens only when a feature first needs them. The program links none of
// the large ones (PDF reading, audio, the keyring, the HTTP client's library): each is opened the
// first time it is used, so a start maps none of them, nor what they pull in, and a missing one
// fails only the feature that needs it, with a sentence that names it.
//
// A C library is used through a table of its functions, each member declared with the type of
// the library's own declaration (so every call is checked against its header) and filled from
// the opened library:
//
//   #define MV_ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
//   struct ZlibApi { MV_LOADABLE_MEMBERS(MV_ZLIB_FUNCTIONS) };
//   Result<const ZlibApi*> zlib() {
//     static loadable::Kept<ZlibApi> api([] {
//       return loadable::load_api<ZlibApi>("libz.so.1", "Compression",
//           [](loadable::Binder& bind, ZlibApi& a) { MV_LOADABLE_BIND(MV_ZLIB_FUNCTIONS) });
//     });
//     return api.get();
//   }
//
// A library, once opened, stays open for the life of the process (most cannot be unloaded
// safely: their threads, handlers and atexit functions stay behind). Only that success is kept
// (`Kept`): a failure is tried again at the next use, since the commonest reasons pass (a
// process out of descriptors or memory cannot open a library either, and dlopen then fails as
// if it were missing), and a library installed meanwhile is found.
//
// The program's own modules (libmv_window.so, libmv_pdf.so: the code that calls a C++ library,
// which a table of dlsym'd functions cannot reach) are shared objects built with the program and
// placed beside it. Each exports one extern "C" entry point that returns its table, a struct
// whose first member is its version; load_module finds and checks it.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::loadable {

// An opened library. Copies share it; it is never closed.
class Library {
 public:
  // Opens `file`: a library's name (found the way the dynamic loader finds libraries) or a path.
  // `feature` names what needs it, for the sentence when it cannot be opened: "Audio capture
  // needs the library libpulse.so.0, which could not be opened (…)." When the reason is a
  // passing shortage (passing_shortage below) the sentence names it first instead, "Too many
  // open files (os error 24): Audio capture could not open the library libpulse.so.0 just now;
  // it is tried again at the next use.", with the error number in the error's detail.
  static Result<Library> open(const std::string& file, const std::string& feature);

  // The address of `name` in the library (or in what the library itself loaded); null when it
  // has none.
  void* find(const char* name) const;

  const std::string& file() const { return file_; }

 private:
  Library(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  void* handle_ = nullptr;
  std::string file_;
};

// The error number of a shortage that passes (EMFILE, ENFILE, ENOMEM, EAGAIN) named in a
// loader's message, which ends with the system's text of the failed call; 0 when it names none.
int passing_shortage(std::string_view loader_message);

// What a loader keeps: the first success of `load`, for the life of the process. A failure is
// handed to the caller and forgotten, so the next get() loads again. Thread-safe; one load runs
// at a time, and once one has succeeded get() takes no lock.
template <class T>
class Kept {
 public:
  using Load = Result<const T*> (*)();
  explicit Kept(Load load) : load_(load) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  Result<const T*> get() {
    if (const T* kept = value_.load(std::memory_order_acquire)) return kept;
    std::lock_guard lk(m_);
    if (const T* kept = value_.load(std::memory_order_relaxed)) return kept;
    Result<const T*> loaded = load_();
    if (loaded) value_.store(*loaded, std::memory_order_release);
    return loaded;
  }

 private:
  Load load_;
  std::atomic<const T*> value_{nullptr};
  std::mutex m_;
};

// Fills a table of functions from a library; notes the first name the library lacks.
class Binder {
 public:
  explicit Binder(const Library& library) : library_(library) {}

  template <class F>
  void operator()(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(library_.find(name));
    if (!slot && missing_.empty()) missing_ = name;
  }

  const std::string& missing() const { return missing_; }

 private:
  const Library& library_;
  std::string missing_;
};

// The sentence for a library that lacks one of the functions a feature needs.
Error missing_function(const Library& library, const std::string& feature, const std::string& name);

// Opens `file` and fills a new `Api` with `bind`: called through a Kept, whose success lives for
// the life of the process. Fails when the library cannot be opened or lacks a function.
template <class Api, class Bind>
Result<const Api*> load_api(const std::string& file, const std::string& feature, Bind bind) {
  auto library = Library::open(file, feature);
  if (!library) return std::move(library).take_error();
  Binder binder(*library);
  auto* api = new Api();  // kept for the life of the process, as the library is
  bind(binder, *api);
  if (!binder.missing().empty()) {
    delete api;
    return missing_function(*library, feature, binder.missing());
  }
  return static_cast<const Api*>(api);
}

// The entry point of one of the program's modules, and the file it was found in.
struct ModuleEntry {
  void* address = nullptr;
  std::string file;
};

// Finds `entry_point`: in the process already (tests link a module in directly), else in the
// library `file_name` from the running program's own folder, opened with Library::open. A
// missing file, or one without the entry point, is said in a sentence that names `feature`:
// "Reading PDF files needs the library /opt/morrowvane/libmv_pdf.so, which is missing."
Result<ModuleEntry> open_module(const std::string& file_name, const char* entry_point, const std::string& feature);

// The sentence for a module whose table is of another version than the program's.
Error other_version(const ModuleEntry& entry, const std::string& feature);

// The table of a module: open_module, then the entry point called, and the table's `version`
// checked against `version`. Call it through a Kept (a function-local static).
template <class Module>
Result<const Module*> load_module(const std::string& file_name, const char* entry_point, const std::string& feature,
                                  int version) {
  auto entry = open_module(file_name, entry_point, feature);
  if (!entry) return std::move(entry).take_error();
  const Module* module = reinterpret_cast<const Module* (*)()>(entry->address)();
  if (!module || module->version != version) return other_version(*entry, feature);
  return module;
}

}  // namespace mv::loadable

// A member per function named by LIST(X), typed as the library's header declares it.
#define MV_LOADABLE_MEMBER_(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses): a name
#define MV_LOADABLE_MEMBERS(LIST) LIST(MV_LOADABLE_MEMBER_)
// Fills those members from the Binder `bind` into the table `a`.
#define MV_LOADABLE_BIND_(name) bind(a.name, #name);
#define MV_LOADABLE_BIND(LIST) LIST(MV_LOADABLE_BIND_)
