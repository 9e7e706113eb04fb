// The wabt interpreter host. Built as C++17: the interpreter headers do not
// compile as C++20.

#include "plugins/wasm_host.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace zentu::plugins::host {
namespace {

namespace ip = wabt::interp;

// Units of fuel handed out at a time: one unit per function entry or loop
// iteration. Each refill is a look at the clock.
constexpr std::int64_t kFuelSlice = 10'000;
// Total fuel per millisecond of deadline: far more than the interpreter can
// burn, so the clock normally decides; it still bounds a call whose clock
// reads go wrong.
constexpr std::uint64_t kFuelPerMs = 1'000'000;

// The pair names the import that check_and_instrument adds and load_bytes recognises. The import
// check runs before it is added and accepts just the kWasi module, so a plugin cannot declare this
// import itself.
constexpr const char* kFuelModule = "zentu_host";
constexpr const char* kFuelField = "fuel_exhausted";
constexpr const char* kWasi = "wasi_snapshot_preview1";
constexpr std::uint64_t kPageSize = 65536;
// 2^20 is 1,048,576 elements; a table declaring exactly that many still loads.
constexpr std::uint64_t kMaxTableElements = 1u << 20;

// WASI errno values.
constexpr std::uint32_t kErrnoSuccess = 0;
// Given for a descriptor other than 2 in fd_write, and for each fd_ function that wasi_table does
// not list.
constexpr std::uint32_t kErrnoBadf = 8;
constexpr std::uint32_t kErrnoFault = 21;
constexpr std::uint32_t kErrnoInval = 28;
constexpr std::uint32_t kErrnoIo = 29;
constexpr std::uint32_t kErrnoNosys = 52;

// ---------------------------------------------------------------------------
// Module checks and fuel instrumentation on the IR.

void shift_func_var(wabt::Var& v) {
  // With the refill import at index 0, a call to function 3 must become a call to function 4. A
  // Var that holds a name instead of an index is left as it is.
  if (v.is_index()) v.set_index(v.index() + 1);
}

// Stack-neutral: fuel -= 1; if fuel <= 0 { call host refill (func 0) }.
void append_fuel_check(wabt::ExprList& out, wabt::Index fuel_global) {
  using namespace wabt;
  // Both global reads and the write use this index, so it must be the position the counter will
  // have once check_and_instrument appends it.
  const Var g(fuel_global, Location());
  out.push_back(std::make_unique<GlobalGetExpr>(g));
  out.push_back(std::make_unique<ConstExpr>(Const::I64(1)));
  out.push_back(std::make_unique<BinaryExpr>(Opcode::I64Sub));
  out.push_back(std::make_unique<GlobalSetExpr>(g));
  out.push_back(std::make_unique<GlobalGetExpr>(g));
  out.push_back(std::make_unique<ConstExpr>(Const::I64(0)));
  // The comparison is signed and includes zero: a counter set to 10,000 reaches 0 on the 10,000th
  // check, and that check calls the host.
  out.push_back(std::make_unique<CompareExpr>(Opcode::I64LeS));
  auto check = std::make_unique<IfExpr>();
  // Index 0 is already the final index of the refill import. This call must therefore be added
  // after the surrounding code has been shifted, or it would end up calling function 1.
  check->true_.exprs.push_back(std::make_unique<CallExpr>(Var(0, Location())));
  out.push_back(std::move(check));
}

void prepend_fuel_check(wabt::ExprList& list, wabt::Index fuel_global) {
  wabt::ExprList check;
  append_fuel_check(check, fuel_global);
  // Splicing moves the whole check to the front in its own order; pushing the expressions to the
  // front one by one would reverse them.
  list.splice(list.begin(), check);
}

// Shifts every function index by one (the refill import takes index 0) and
// puts a fuel check at the head of every loop body.
void rewrite_exprs(wabt::ExprList& list, wabt::Index fuel_global) {
  using namespace wabt;
  for (Expr& e : list) {
    // Calls and function references have their index changed in place, while the nested forms
    // recurse, so an index deep inside blocks is shifted exactly once.
    switch (e.type()) {
      case ExprType::Call: shift_func_var(cast<CallExpr>(&e)->var); break;
      case ExprType::ReturnCall: shift_func_var(cast<ReturnCallExpr>(&e)->var); break;
      case ExprType::RefFunc: shift_func_var(cast<RefFuncExpr>(&e)->var); break;
      case ExprType::Block: rewrite_exprs(cast<BlockExpr>(&e)->block.exprs, fuel_global); break;
      case ExprType::Loop: {
        auto& body = cast<LoopExpr>(&e)->block.exprs;
        // The body is rewritten before its check is added. In the other order the new call to
        // function 0 would be shifted as well. A branch back to the loop lands at the head, so
        // each iteration pays one unit.
        rewrite_exprs(body, fuel_global);
        prepend_fuel_check(body, fuel_global);
        break;
      }
      case ExprType::If: {
        auto* x = cast<IfExpr>(&e);
        rewrite_exprs(x->true_.exprs, fuel_global);
        rewrite_exprs(x->false_, fuel_global);
        break;
      }
      case ExprType::Try: {
        auto* x = cast<TryExpr>(&e);
        rewrite_exprs(x->block.exprs, fuel_global);
        for (auto& c : x->catches) rewrite_exprs(c.exprs, fuel_global);
        break;
      }
      default: break;
    }
  }
}

// Refuses what a plugin may not have, then instruments. Returns an error
// text, or empty on success.
std::string check_and_instrument(wabt::Module& m, wabt::Index* fuel_global_out) {
  using namespace wabt;
  // Imported memories, tables and globals are refused here along with functions from other
  // modules. The code below relies on this: each memory and table has its limits in this module,
  // and m.globals holds just the module's own globals.
  for (const Import* imp : m.imports) {
    if (imp->kind() != ExternalKind::Func || imp->module_name != kWasi) {
      return "unsupported import " + imp->module_name + "." + imp->field_name;
    }
  }
  for (const Memory* mem : m.memories) {
    const Limits& l = mem->page_limits;
    if (l.is_64) return "64-bit memory is not supported";
    // The maximum is required because a memory can grow while it runs; checking the initial size
    // alone would not bound it.
    if (!l.has_max) return "memory has no maximum size";
    // 64 MiB divided by 65,536 bytes gives 1024 pages, so a maximum of 1024 passes and 1025 is
    // refused.
    if (l.max > kMaxMemoryBytes / kPageSize) {
      return "memory maximum of " + std::to_string(l.max) + " pages is above the limit of " +
             std::to_string(kMaxMemoryBytes / kPageSize) + " pages (64 MiB)";
    }
  }

  // Tables can grow as memory does: same rule, a maximum is required.
  for (const Table* t : m.tables) {
    if (!t->elem_limits.has_max) return "table has no maximum size";
    if (t->elem_limits.max > kMaxTableElements) {
      return "table maximum of " + std::to_string(t->elem_limits.max) + " elements is above the limit of " +
             std::to_string(kMaxTableElements);
    }
  }

  // The counter is appended after the existing globals, so it gets the index equal to their count
  // and none of theirs move: with three globals it becomes number 3. The count has to be taken
  // before the append.
  const Index fuel_global = static_cast<Index>(m.globals.size());

  // Imported functions come first in m.funcs and have no body, so the loop starts behind them.
  for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) {
    Func* f = m.funcs[i];
    rewrite_exprs(f->exprs, fuel_global);
    // The check at function entry covers recursion, which can run on without passing any loop
    // head. It follows the rewrite for the same reason as in a loop.
    prepend_fuel_check(f->exprs, fuel_global);
  }
  // Initialisers and element segments can hold ref.func, so their function indices need the same
  // shift. Missing one would silently point a table slot at the preceding function.
  for (Global* g : m.globals) rewrite_exprs(g->init_expr, fuel_global);
  for (ElemSegment* s : m.elem_segments) {
    rewrite_exprs(s->offset, fuel_global);
    for (ExprList& el : s->elem_exprs) rewrite_exprs(el, fuel_global);
  }
  for (Export* x : m.exports) {
    // Exported memories, tables and globals keep their index, since nothing is inserted in front
    // of those.
    if (x->kind == ExternalKind::Func) shift_func_var(x->var);
  }
  for (Var* v : m.starts) shift_func_var(*v);

  // The initial value is a full slice, so a start function has fuel before the host has had a
  // chance to set the counter.
  auto global_field = std::make_unique<GlobalModuleField>();
  global_field->global.type = Type::I64;
  global_field->global.mutable_ = true;
  global_field->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I64(kFuelSlice)));
  m.AppendField(std::move(global_field));

  auto type_field = std::make_unique<TypeModuleField>();
  type_field->type = std::make_unique<FuncType>();
  // Taken before the append, this is the index the new empty type () -> () will get. Appending it
  // last leaves the type indices used by existing functions valid.
  const Index type_index = static_cast<Index>(m.types.size());
  m.AppendField(std::move(type_field));

  auto import = std::make_unique<FuncImport>();
  import->module_name = kFuelModule;
  import->field_name = kFuelField;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = Var(type_index, Location());
  // Raw pointers are taken before the import is moved into its module field. The field then owns
  // the object, while m.imports and m.funcs refer to it without owning it.
  Import* import_raw = import.get();
  Func* func_raw = &import->func;
  m.fields.push_back(std::make_unique<ImportModuleField>(std::move(import)));
  // Import and function go to the front of both lists, which makes the refill function number 0.
  // The shifted indices and the added calls all depend on that position.
  m.imports.insert(m.imports.begin(), import_raw);
  m.funcs.insert(m.funcs.begin(), func_raw);
  // This count separates imported from defined functions in m.funcs, so it must grow with the
  // insertion.
  ++m.num_func_imports;

  *fuel_global_out = fuel_global;
  return {};
}

// Joins the collected errors into one text without trailing line breaks or spaces, so that it can
// end a longer message. The fallback is used when nothing was reported.
std::string errors_text(const wabt::Errors& errors, const char* fallback) {
  std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

// ---------------------------------------------------------------------------
// The WASI subset: empty arguments and environment, clocks, random bytes and
// fd_write to standard error. No files, sockets or environment variables.

ip::Memory::Ptr caller_memory(ip::Thread& t) {
  // The memory is found through the calling thread, so the WASI functions need no link to a
  // particular instance. It is memory 0 of the caller; the result is empty when there is no caller
  // or it has no memory, and users must test for that.
  ip::Instance* inst = t.GetCallerInstance();
  if (inst == nullptr || inst->memories().empty()) return {};
  return t.store().UnsafeGet<ip::Memory>(inst->memories()[0]);
}

bool in_range(const ip::Memory::Ptr& mem, std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t size = mem->ByteSize();
  // Written as a subtraction so that offset + len cannot overflow. With 65,536 bytes, offset
  // 65,532 and length 4 fit, while offset 65,533 does not. A length of zero is accepted even at
  // the very end. The pointer must not be empty.
  return offset <= size && len <= size - offset;
}

// Writes nothing and returns false when the four bytes do not all fit. The offset need not be
// aligned, because memcpy copies bytewise.
bool store_u32(const ip::Memory::Ptr& mem, std::uint64_t offset, std::uint32_t v) {
  if (!in_range(mem, offset, 4)) return false;
  std::memcpy(mem->UnsafeData() + offset, &v, 4);  // wasm and this host are little-endian
  return true;
}

bool store_u64(const ip::Memory::Ptr& mem, std::uint64_t offset, std::uint64_t v) {
  if (!in_range(mem, offset, 8)) return false;
  std::memcpy(mem->UnsafeData() + offset, &v, 8);
  return true;
}

// On failure *v keeps its old value, so the caller has to check the range or start from a known
// value.
bool load_u32(const ip::Memory::Ptr& mem, std::uint64_t offset, std::uint32_t* v) {
  if (!in_range(mem, offset, 4)) return false;
  std::memcpy(v, mem->UnsafeData() + offset, 4);
  return true;
}

// Maps the WASI clock numbers to those of the system. For another number *out stays unset, so
// callers must return before using it.
bool clock_for(std::uint32_t id, clockid_t* out) {
  switch (id) {
    case 0: *out = CLOCK_REALTIME; return true;
    case 1: *out = CLOCK_MONOTONIC; return true;
    case 2: *out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case 3: *out = CLOCK_THREAD_CPUTIME_ID; return true;
    default: return false;
  }
}

using WasiFn = std::function<std::uint32_t(ip::Thread&, const ip::Values&)>;

// Holds the parameters but no result type: each of these functions returns one i32 errno, and
// load_bytes adds that when it builds the signature.
struct WasiEntry {
  const char* name;
  ip::ValueTypes params;
  WasiFn fn;
};

// Writes zero as the number of entries and zero as their total size, through the two pointers.
// That is why args_get and environ_get can succeed without writing anything.
std::uint32_t zero_sizes(ip::Thread& t, const ip::Values& p) {
  auto mem = caller_memory(t);
  if (!mem) return kErrnoFault;
  if (!store_u32(mem, p[0].Get<std::uint32_t>(), 0) || !store_u32(mem, p[1].Get<std::uint32_t>(), 0)) {
    return kErrnoFault;
  }
  return kErrnoSuccess;
}

const std::vector<WasiEntry>& wasi_table() {
  using T = wabt::Type;
  // Built on first use and then shared by all instances. This works because the entries hold no
  // instance state: memory comes from the calling thread each time.
  static const std::vector<WasiEntry> table = {
      {"args_sizes_get", {T::I32, T::I32}, zero_sizes},
      {"environ_sizes_get", {T::I32, T::I32}, zero_sizes},
      {"args_get", {T::I32, T::I32}, [](ip::Thread&, const ip::Values&) { return kErrnoSuccess; }},
      {"environ_get", {T::I32, T::I32}, [](ip::Thread&, const ip::Values&) { return kErrnoSuccess; }},
      {"clock_res_get",
       {T::I32, T::I32},
       [](ip::Thread& t, const ip::Values& p) {
         clockid_t id;
         if (!clock_for(p[0].Get<std::uint32_t>(), &id)) return kErrnoInval;
         timespec ts{};
         if (::clock_getres(id, &ts) != 0) return kErrnoInval;
         auto mem = caller_memory(t);
         // Seconds and nanoseconds are joined into one 64-bit count: 1 s and 500 ns become
         // 1,000,000,500.
         const std::uint64_t ns =
             static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
         if (!mem || !store_u64(mem, p[1].Get<std::uint32_t>(), ns)) return kErrnoFault;
         return kErrnoSuccess;
       }},
      {"clock_time_get",
       {T::I32, T::I64, T::I32},
       [](ip::Thread& t, const ip::Values& p) {
         clockid_t id;
         // The second parameter, the wanted precision, is not read; the result pointer is the
         // third.
         if (!clock_for(p[0].Get<std::uint32_t>(), &id)) return kErrnoInval;
         timespec ts{};
         if (::clock_gettime(id, &ts) != 0) return kErrnoInval;
         auto mem = caller_memory(t);
         const std::uint64_t ns =
             static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
         if (!mem || !store_u64(mem, p[2].Get<std::uint32_t>(), ns)) return kErrnoFault;
         return kErrnoSuccess;
       }},
      {"random_get",
       {T::I32, T::I32},
       [](ip::Thread& t, const ip::Values& p) {
         auto mem = caller_memory(t);
         const std::uint64_t buf = p[0].Get<std::uint32_t>();
         const std::uint64_t len = p[1].Get<std::uint32_t>();
         // The whole buffer is checked once here, which lets the loop below write straight into
         // the memory.
         if (!mem || !in_range(mem, buf, len)) return kErrnoFault;
         std::uint64_t done = 0;
         while (done < len) {
           // getrandom may deliver fewer bytes than asked for, so the loop continues from `done`.
           // An interruption by a signal repeats the request without moving on.
           const ssize_t n = ::getrandom(mem->UnsafeData() + buf + done, len - done, 0);
           if (n < 0) {
             if (errno == EINTR) continue;
             return kErrnoIo;
           }
           done += static_cast<std::uint64_t>(n);
         }
         return kErrnoSuccess;
       }},
      {"fd_write",
       {T::I32, T::I32, T::I32, T::I32},
       [](ip::Thread& t, const ip::Values& p) {
         if (p[0].Get<std::uint32_t>() != 2) return kErrnoBadf;
         auto mem = caller_memory(t);
         if (!mem) return kErrnoFault;
         // Pointers and counts are widened to 64 bits: count * 8 stays below 2^35, where 32-bit
         // arithmetic could wrap and pass the range check.
         const std::uint64_t iovs = p[1].Get<std::uint32_t>();
         const std::uint64_t count = p[2].Get<std::uint32_t>();
         // Each entry takes 8 bytes, the buffer address first and its length 4 bytes later.
         // Checking the full array here is what allows the results of load_u32 to be ignored in
         // the loop.
         if (!in_range(mem, iovs, count * 8)) return kErrnoFault;
         std::uint64_t total = 0;
         for (std::uint64_t i = 0; i < count; ++i) {
           std::uint32_t base = 0, len = 0;
           load_u32(mem, iovs + i * 8, &base);
           load_u32(mem, iovs + i * 8 + 4, &len);
           // Buffers are checked one at a time, so the text of earlier ones has already been
           // written when a later one is out of range. The module then gets an error and no byte
           // count.
           if (!in_range(mem, base, len)) return kErrnoFault;
           std::uint64_t done = 0;
           while (done < len) {
             const ssize_t n = ::write(STDERR_FILENO, mem->UnsafeData() + base + done, len - done);
             if (n < 0) {
               if (errno == EINTR) continue;
               return kErrnoIo;
             }
             done += static_cast<std::uint64_t>(n);
           }
           total += len;
         }
         // Entries may name the same buffer repeatedly, so the sum can exceed the size of the
         // memory: 64 entries of 64 MiB each make 2^32, which is reported as 4,294,967,295 instead
         // of wrapping to 0.
         const std::uint32_t written = total > std::numeric_limits<std::uint32_t>::max()
                                           ? std::numeric_limits<std::uint32_t>::max()
                                           : static_cast<std::uint32_t>(total);
         if (!store_u32(mem, p[3].Get<std::uint32_t>(), written)) return kErrnoFault;
         return kErrnoSuccess;
       }},
  };
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Instance::Impl {
  // Declared first so that it is destroyed last: every handle below holds a
  // root in it.
  ip::Store store;

  Clock::time_point deadline{};
  // Fuel not yet handed to the module. The slice currently in its counter is not part of it.
  std::uint64_t fuel_left = 0;
  // Set by refill alone; it lets callers tell an interruption at the deadline from another trap.
  bool timed_out = false;

  wabt::Index fuel_global = 0;
  // These handles keep the host functions rooted in the store for as long as the instance exists.
  std::vector<ip::HostFunc::Ptr> host_funcs;
  ip::Module::Ptr module;
  ip::Instance::Ptr instance;

  // Starts the time limit for one run and must precede any module code. A deadline 250 ms ahead
  // gives 250,000,000 units, or 25,000 refills. The module's own counter is not touched here.
  void arm(Clock::time_point d) {
    deadline = d;
    timed_out = false;
    const auto now = Clock::now();
    // A deadline already past still gets one millisecond's worth of fuel, but the first refill
    // sees the clock and stops the run.
    std::uint64_t ms = 1;
    if (d > now) {
      // Rounding up keeps a remainder such as 0.2 ms from becoming a budget of zero.
      ms = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(d - now).count());
      if (ms == 0) ms = 1;
    }
    // The limit is divided rather than the budget multiplied, so the test itself cannot overflow.
    fuel_left = ms > std::numeric_limits<std::uint64_t>::max() / kFuelPerMs ? std::numeric_limits<std::uint64_t>::max()
                                                                            : ms * kFuelPerMs;
  }

  // Called by the instrumented code when its fuel runs out.
  wabt::Result refill(ip::Thread& thread, ip::Trap::Ptr* out_trap) {
    // Returning an error together with a trap ends the running module code. The deadline itself
    // already counts as reached, and a budget smaller than one slice is treated as a timeout too.
    if (Clock::now() >= deadline || fuel_left < static_cast<std::uint64_t>(kFuelSlice)) {
      timed_out = true;
      *out_trap = ip::Trap::New(store, "interrupted at the deadline");
      return wabt::Result::Error;
    }
    fuel_left -= static_cast<std::uint64_t>(kFuelSlice);
    // The instance is taken from the thread, not from the member `instance`: during a start
    // function Instantiate has not returned yet, and that member is still empty.
    ip::Instance* inst = thread.GetCallerInstance();
    if (inst == nullptr || fuel_global >= inst->globals().size()) {
      *out_trap = ip::Trap::New(store, "fuel counter missing");
      return wabt::Result::Error;
    }
    auto g = store.UnsafeGet<ip::Global>(inst->globals()[fuel_global]);
    g->UnsafeSet(ip::Value::Make(static_cast<ip::s64>(kFuelSlice)));
    return wabt::Result::Ok;
  }

  // The descriptions in the module and the exports of the instance run in parallel, so position i
  // in one belongs to position i in the other. Name and kind must both match: a memory exported as
  // "alloc" is not found as a function.
  ip::Ref find_export(std::string_view name, wabt::ExternalKind kind) const {
    const auto& descs = module->desc().exports;
    for (std::size_t i = 0; i < descs.size(); ++i) {
      if (descs[i].type.name == name && descs[i].type.type->kind == kind) return instance->exports()[i];
    }
    return ip::Ref::Null;
  }

  ip::Func::Ptr find_func(std::string_view name) {
    const ip::Ref ref = find_export(name, wabt::ExternalKind::Func);
    if (ref == ip::Ref::Null) return {};
    return store.UnsafeGet<ip::Func>(ref);
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header merely declares Impl, and unique_ptr needs the complete type to
// destroy it.
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::load_file(const std::string& path, Clock::time_point deadline, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read " + path;
    return nullptr;
  }
  return load_bytes(bytes, deadline, error);
}

// The module is decoded twice: first into an editable form for the checks and the fuel code, then
// from the rewritten bytes for the interpreter, which also validates the added code. Any failure
// returns null, and what was built so far is released.
std::unique_ptr<Instance> Instance::load_bytes(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline,
                                               std::string* error) {
  // One feature set serves both reads and the write, so all three agree on which extensions are
  // allowed.
  const wabt::Features features;

  // 1. Decode into the IR, check and instrument, write back.
  std::vector<std::uint8_t> instrumented;
  wabt::Index fuel_global = 0;
  {
    wabt::Module ir;
    wabt::Errors errors;
    const wabt::ReadBinaryOptions ropts(features, nullptr, /*read_debug_names=*/false,
                                        /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
    if (wabt::Failed(wabt::ReadBinaryIr("plugin", bytes.data(), bytes.size(), ropts, &errors, &ir))) {
      *error = "invalid module: " + errors_text(errors, "cannot decode");
      return nullptr;
    }
    if (std::string e = check_and_instrument(ir, &fuel_global); !e.empty()) {
      *error = std::move(e);
      return nullptr;
    }
    wabt::MemoryStream stream;
    const wabt::WriteBinaryOptions wopts(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                                         /*write_debug_names=*/false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &ir, wopts))) {
      *error = "cannot instrument module";
      return nullptr;
    }
    instrumented = std::move(stream.output_buffer().data);
  }

  // 2. Decode and validate for the interpreter.
  auto impl = std::make_unique<Impl>();
  // The host functions keep this plain pointer. It stays valid because Impl lives on the heap and
  // just its owner changes at the end, and because Impl owns the store that those functions live
  // in.
  Impl* self = impl.get();
  impl->fuel_global = fuel_global;
  ip::ModuleDesc desc;
  {
    wabt::Errors errors;
    const wabt::ReadBinaryOptions ropts(features, nullptr, false, true, false);
    if (wabt::Failed(ip::ReadBinaryInterp("plugin", instrumented.data(), instrumented.size(), ropts, &errors, &desc))) {
      *error = "invalid module: " + errors_text(errors, "validation failed");
      return nullptr;
    }
  }
  impl->module = ip::Module::New(impl->store, std::move(desc));

  // 3. Resolve imports: the fuel refill and the WASI subset.
  ip::RefVec imports;
  // Instantiate matches imports by position, so each pass must add exactly one reference, in the
  // module's order, or fail.
  for (const ip::ImportDesc& imp : impl->module->desc().imports) {
    const auto* declared = wabt::cast<ip::FuncType>(imp.type.type.get());
    if (imp.type.module == kFuelModule && imp.type.name == kFuelField) {
      auto f = ip::HostFunc::New(impl->store, ip::FuncType({}, {}),
                                 [self](ip::Thread& t, const ip::Values&, ip::Values&, ip::Trap::Ptr* trap) {
                                   return self->refill(t, trap);
                                 });
      // The reference is read before the handle is moved into host_funcs.
      imports.push_back(f.ref());
      impl->host_funcs.push_back(std::move(f));
      continue;
    }
    const std::string& name = imp.type.name;
    if (name == "proc_exit") {
      // Ends the module's call with a trap and leaves the host process running. The exit code
      // makes no difference: proc_exit(0) also reaches the caller as an error.
      auto f = ip::HostFunc::New(impl->store, ip::FuncType({wabt::Type::I32}, {}),
                                 [self](ip::Thread&, const ip::Values& p, ip::Values&, ip::Trap::Ptr* trap) {
                                   *trap =
                                       ip::Trap::New(self->store, "plugin called proc_exit(" +
                                                                      std::to_string(p[0].Get<std::int32_t>()) + ")");
                                   return wabt::Result::Error;
                                 });
      imports.push_back(f.ref());
      impl->host_funcs.push_back(std::move(f));
      continue;
    }
    const WasiEntry* entry = nullptr;
    for (const WasiEntry& e : wasi_table()) {
      if (name == e.name) entry = &e;
    }
    ip::HostFunc::Ptr f;
    if (entry != nullptr) {
      // The function is copied into the lambda, so the host function does not refer to the table
      // entry.
      WasiFn fn = entry->fn;
      // The signature comes from the table, not from the module. If the module declared another
      // one, Instantiate refuses the import.
      f = ip::HostFunc::New(impl->store, ip::FuncType(entry->params, {wabt::Type::I32}),
                            [fn](ip::Thread& t, const ip::Values& p, ip::Values& r, ip::Trap::Ptr*) {
                              if (!r.empty()) r[0] = ip::Value::Make(fn(t, p));
                              return wabt::Result::Ok;
                            });
    } else if (declared != nullptr && declared->results.size() == 1 && declared->results[0] == wabt::Type::I32) {
      // Everything else answers "bad descriptor" (fd_*: there are no open
      // files, so no preopened directories either) or "not supported".
      const std::uint32_t code = name.rfind("fd_", 0) == 0 ? kErrnoBadf : kErrnoNosys;
      // The declared type is reused, so any parameters are accepted: fd_close answers 8 and
      // path_open answers 52. A function without a single i32 result has no place for an errno and
      // is refused below.
      f = ip::HostFunc::New(impl->store, *declared,
                            [code](ip::Thread&, const ip::Values&, ip::Values& r, ip::Trap::Ptr*) {
                              if (!r.empty()) r[0] = ip::Value::Make(code);
                              return wabt::Result::Ok;
                            });
    } else {
      *error = "unsupported import " + imp.type.module + "." + name;
      return nullptr;
    }
    imports.push_back(f.ref());
    impl->host_funcs.push_back(std::move(f));
  }

  // 4. Instantiate; a start function runs under the deadline.
  impl->arm(deadline);
  ip::Trap::Ptr trap;
  impl->instance = ip::Instance::Instantiate(impl->store, impl->module.ref(), imports, &trap);
  if (!impl->instance) {
    // The interruption also arrives as a trap, so the flag decides which message is given.
    if (impl->timed_out) {
      *error = "start function did not finish before the deadline";
    } else {
      *error = "cannot instantiate: " + (trap ? trap->message() : std::string("unknown error"));
    }
    return nullptr;
  }
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

// Tells nothing about the signature; call_on_request checks that separately.
bool Instance::exports_function(std::string_view name) const {
  return impl_->find_export(name, wabt::ExternalKind::Func) != ip::Ref::Null;
}

// Exports are looked up and checked before the time limit starts; alloc and on_request then share
// one deadline and one fuel budget. The module keeps its memory and globals from call to call, and
// no function is called to release the two buffers.
CallResult Instance::call_on_request(std::string_view input, Clock::time_point deadline) {
  Impl& s = *impl_;
  CallResult out;

  ip::Func::Ptr on_request = s.find_func("on_request");
  if (!on_request) {
    out.status = CallStatus::NoExport;
    return out;
  }
  // Fills the shared result and returns a copy of it, so each failure can be a single return
  // statement.
  const auto fail = [&out](std::string text) {
    out.status = CallStatus::Error;
    out.error = std::move(text);
    return out;
  };
  using T = wabt::Type;
  if (on_request->type().params != ip::ValueTypes{T::I32, T::I32} ||
      on_request->type().results != ip::ValueTypes{T::I64}) {
    return fail("on_request must have the type (i32, i32) -> i64");
  }
  ip::Func::Ptr alloc = s.find_func("alloc");
  if (!alloc || alloc->type().params != ip::ValueTypes{T::I32} || alloc->type().results != ip::ValueTypes{T::I32}) {
    return fail("the module must export alloc(i32) -> i32");
  }
  const ip::Ref mem_ref = s.find_export("memory", wabt::ExternalKind::Memory);
  if (mem_ref == ip::Ref::Null) return fail("the module must export its memory as \"memory\"");
  auto mem = s.store.UnsafeGet<ip::Memory>(mem_ref);
  // Lengths are passed as i32, so the input may have at most 2,147,483,647 bytes. The later cast
  // to 32 bits relies on this.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("input too large");
  }

  s.arm(deadline);
  // The counter still holds what the last run left, possibly zero after a timeout. Setting it
  // gives each call the same first slice, which is not charged to fuel_left.
  auto fuel = s.store.UnsafeGet<ip::Global>(s.instance->globals()[s.fuel_global]);
  fuel->UnsafeSet(ip::Value::Make(static_cast<ip::s64>(kFuelSlice)));

  const auto trapped = [&](const char* fn, const ip::Trap::Ptr& trap) {
    if (s.timed_out) {
      out.status = CallStatus::TimedOut;
      out.error = "interrupted at the deadline";
      return out;
    }
    return fail(std::string(fn) + ": " + (trap ? trap->message() : std::string("call failed")));
  };

  const auto len = static_cast<std::uint32_t>(input.size());
  ip::Values results;
  ip::Trap::Ptr trap;
  if (wabt::Failed(alloc->Call(s.store, {ip::Value::Make(len)}, results, &trap))) {
    CallResult r = trapped("alloc", trap);
    // The error text has been copied into r before the store drops objects that no handle holds.
    s.store.Collect();
    return r;
  }
  // Read as unsigned and widened, so a high address does not turn negative before the range check.
  const std::uint64_t in_ptr = results.at(0).Get<std::uint32_t>();
  if (!in_range(mem, in_ptr, len)) return fail("alloc returned a pointer outside the memory");
  // The data pointer is fetched after alloc has run, because growing the memory may move it. An
  // empty input is still passed to alloc, but nothing is copied.
  if (len > 0) std::memcpy(mem->UnsafeData() + in_ptr, input.data(), len);

  results.clear();
  trap.reset();
  const ip::Values args = {ip::Value::Make(static_cast<std::uint32_t>(in_ptr)), ip::Value::Make(len)};
  if (wabt::Failed(on_request->Call(s.store, args, results, &trap))) {
    CallResult r = trapped("on_request", trap);
    s.store.Collect();
    return r;
  }
  // The upper half is the address and the lower half the length: 4,398,046,511,109 is (1024 << 32)
  // | 5, so five bytes at address 1024.
  const std::uint64_t packed = results.at(0).Get<std::uint64_t>();
  const std::uint64_t out_ptr = packed >> 32;
  const std::uint64_t out_len = packed & 0xffffffffu;
  // The module chose both numbers, so they are checked against the memory's size as it is after
  // the call.
  if (!in_range(mem, out_ptr, out_len)) {
    s.store.Collect();
    return fail("on_request returned an output range outside the memory");
  }
  out.status = CallStatus::Ok;
  // The bytes are copied, since a later call may overwrite or move them. A length of zero gives an
  // empty output with status Ok.
  if (out_len > 0) out.output.assign(reinterpret_cast<const char*>(mem->UnsafeData()) + out_ptr, out_len);
  s.store.Collect();
  return out;
}

}  // namespace zentu::plugins::host
