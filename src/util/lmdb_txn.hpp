#pragma once
// Small helpers shared by the modules that keep an LMDB file: views of
// byte strings as database values and back, and a transaction that aborts
// unless it was committed.

#include <string_view>

#include <lmdb.h>

namespace zentu::util::lmdb {

inline MDB_val as_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
inline std::string_view as_view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int begin(MDB_env* env, bool read_only) { return mdb_txn_begin(env, nullptr, read_only ? MDB_RDONLY : 0, &txn_); }
  int commit() {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // a failed commit frees the transaction too
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

}  // namespace zentu::util::lmdb
