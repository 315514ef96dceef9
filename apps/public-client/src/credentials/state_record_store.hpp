#pragma once
// A store of one record in one protected state file.

#include <optional>

#include "credentials/protected_state.hpp"

namespace vpntolvek::credentials {

template <class Record>
class StateRecordStore {
 public:
  virtual ~StateRecordStore() = default;
  virtual StoreResult<std::optional<Record>> load() = 0;
  virtual StoreResult<> save(const Record& record) = 0;
  virtual StoreResult<> remove() = 0;
};

}  // namespace vpntolvek::credentials
