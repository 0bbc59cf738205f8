#pragma once
// The register's two tables: tax rates (read only) and departments (writable with the supervisor
// password). Amounts are kuruş, rates hundredths of a percent (2000 is %20).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"

namespace sim {

struct TaxRate {
  int index = 0;
  std::int64_t rate = 0;
};

struct Department {
  int index = 0;
  std::string name;  // UTF-8
  int taxIndex = 0;
  std::int64_t price = 0;  // default unit price; 0 means the price comes with each sale
};

// One page of a table as the export writes it: a JSON array that fits the caller's buffer.
struct TablePage {
  std::string json;  // UTF-8
  std::int32_t total = 0;
  std::int32_t received = 0;
};

class Tables {
 public:
  Tables();  // as shipped

  const TaxRate* taxRate(std::int64_t index) const;
  const Department* department(std::int64_t index) const;

  // Records from `offset` on, at most `count` of them and no more than fit in `capacity` bytes of
  // device text with its closing zero, so that a page is always a whole JSON array.
  TablePage taxRatePage(std::int64_t offset, std::int64_t count, std::size_t capacity) const;
  TablePage departmentPage(std::int64_t offset, std::int64_t count, std::size_t capacity) const;

  // Applies the first `count` records of a JSON array (or {"departments": [...]}) of department changes,
  // all or none. Answers a return code.
  std::uint32_t setDepartments(const Json& records, std::int64_t count, int& applied);

 private:
  std::vector<TaxRate> taxRates_;
  std::vector<Department> departments_;
};

Json toJson(const TaxRate& rate);
Json toJson(const Department& department, const Tables& tables);

}  // namespace sim
