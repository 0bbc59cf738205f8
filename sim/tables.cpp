/*
 * Keeps two small tables, tax rates and departments, where a department refers to its tax rate by
 * index. Reads return JSON pages of whole records that fit the caller's buffer, and an update
 * replaces the department table in one step after checking the request. Department numbers must
 * run from 1 without gaps, in table order, because updates use the number as a position.
 */
#include "tables.hpp"

#include <algorithm>

#include "codes.hpp"
#include "text.hpp"

namespace sim {
namespace {

constexpr std::int64_t kMaxPrice = 999'999'999;  // 9.999.999,99 TRY
constexpr std::size_t kMaxDepartmentName = 20;

// total is the size of the whole table and received the number of records in this page, so a
// caller can go on at offset + received. A negative offset or one past the end gives "[]" with
// received 0. With capacity 100 and records of 40 bytes, the sum goes 3, 43, 84; a third would
// make 125, so two are returned.
template <class Record, class ToJson>
TablePage page(const std::vector<Record>& records, std::int64_t offset, std::int64_t count, std::size_t capacity,
               ToJson toJsonFn) {
  TablePage out;
  out.total = static_cast<std::int32_t>(records.size());
  std::string body;
  std::size_t bytes = 3;  // "[", "]" and the closing zero
  const auto size = static_cast<std::int64_t>(records.size());
  for (std::int64_t i = offset; i >= 0 && i < size && out.received < count; ++i) {
    const std::string one = dumpJson(toJsonFn(records[static_cast<std::size_t>(i)]));
    // Measured after conversion, since a letter such as Ş takes two bytes in UTF-8 but one in
    // ISO-8859-9. The extra 1 is the comma.
    const std::size_t need = toLatin5(one).size() + (body.empty() ? 0 : 1);
    if (bytes + need > capacity) break;
    if (!body.empty()) body += ',';
    body += one;
    bytes += need;
    ++out.received;
  }
  out.json = "[" + body + "]";
  return out;
}

}  // namespace

Tables::Tables()
    : taxRates_{{1, 0}, {2, 100}, {3, 800}, {4, 1000}, {5, 1800}, {6, 2000}},
      departments_{
          {1, "GIDA", 2, 0},          {2, "İÇECEK", 4, 0},     {3, "ŞEKERLEME", 4, 0},   {4, "SÜT ÜRÜNLERİ", 2, 0},
          {5, "MANAV", 2, 0},         {6, "FIRIN", 2, 0},      {7, "ŞARKÜTERİ", 2, 0},   {8, "TEMİZLİK", 6, 0},
          {9, "KİŞİSEL BAKIM", 6, 0}, {10, "KIRTASİYE", 6, 0}, {11, "ELEKTRONİK", 6, 0}, {12, "DİĞER", 6, 0},
      } {}

const TaxRate* Tables::taxRate(std::int64_t index) const {
  for (const auto& r : taxRates_) {
    if (r.index == index) return &r;
  }
  return nullptr;
}

// The pointer goes into departments_ and dangles once setDepartments succeeds.
const Department* Tables::department(std::int64_t index) const {
  for (const auto& d : departments_) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

TablePage Tables::taxRatePage(std::int64_t offset, std::int64_t count, std::size_t capacity) const {
  return page(taxRates_, offset, count, capacity, [](const TaxRate& r) { return toJson(r); });
}

TablePage Tables::departmentPage(std::int64_t offset, std::int64_t count, std::size_t capacity) const {
  return page(departments_, offset, count, capacity, [this](const Department& d) { return toJson(d, *this); });
}

// Takes a bare array or an object with a "departments" array. Members a record leaves out keep
// their value. If an index occurs twice, the later record is applied over the earlier one, and
// applied counts both.
std::uint32_t Tables::setDepartments(const Json& records, std::int64_t count, int& applied) {
  applied = 0;
  const Json* list = &records;
  if (records.is_object()) {
    const auto it = records.find("departments");
    if (it == records.end()) return kRcBadParameter;
    list = &*it;
  }
  if (!list->is_array() || count < 0) return kRcBadParameter;

  // Every change is checked before any is made, so a refused request leaves the table as it was.
  std::vector<Department> next = departments_;
  // count is known to be non-negative here, so the cast cannot wrap; a count of 5 with 3 records
  // gives 3.
  const std::size_t n = std::min(list->size(), static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < n; ++i) {
    const Json& rec = (*list)[i];
    const auto index = intMember(rec, "index");
    if (!index || *index < 1 || *index > static_cast<std::int64_t>(next.size())) return kRcBadParameter;
    Department& d = next[static_cast<std::size_t>(*index - 1)];
    if (const auto it = rec.find("name"); it != rec.end()) {
      if (!it->is_string()) return kRcBadParameter;
      const auto& name = it->get_ref<const std::string&>();
      if (name.empty() || displayWidth(name) > kMaxDepartmentName) return kRcBadParameter;
      d.name = name;
    }
    if (rec.contains("price")) {
      const auto price = intMember(rec, "price");
      if (!price || *price < 0 || *price > kMaxPrice) return kRcBadParameter;
      d.price = *price;
    }
    if (rec.contains("taxIndex")) {
      const auto tax = intMember(rec, "taxIndex");
      // Refusing an unknown index keeps toJson from falling back to a taxRate of 0.
      if (!tax || taxRate(*tax) == nullptr) return kRcBadParameter;
      d.taxIndex = static_cast<int>(*tax);
    }
  }
  departments_ = std::move(next);
  applied = static_cast<int>(n);
  return kRcOk;
}

Json toJson(const TaxRate& rate) { return Json{{"index", rate.index}, {"rate", rate.rate}}; }

Json toJson(const Department& department, const Tables& tables) {
  const TaxRate* rate = tables.taxRate(department.taxIndex);
  return Json{{"index", department.index},
              {"name", department.name},
              {"price", department.price},
              {"taxIndex", department.taxIndex},
              {"taxRate", rate != nullptr ? rate->rate : 0}};
}

}  // namespace sim
