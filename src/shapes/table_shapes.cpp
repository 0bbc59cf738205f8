#include "shapes/table_shapes.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

namespace {

// The device writes the table's total record count into the first count variable and the number it
// put into this page into the second.
OutputSpec page(std::string_view records, std::string_view received, std::string_view total,
                std::string_view offset = {}) {
  OutputSpec out = object({{records, buffer(0), Rule::JsonOrText}, {received, outVar(1)}, {total, outVar(0)}});
  // Echoes the offset byte actually passed (slot 2), so a client pages on from what the device saw.
  if (!offset.empty()) out.members.push_back({offset, slotValue(2)});
  return out;
}

}  // namespace

const ShapeSpec sigGetDepts{
    .slots = {iface(), outI32(), outI32(), inputJson("json"), outBuffer(), bufferSize(),
              integer("numberOfDepartments", 20)},
    .output = page("departments", "receivedDepartments", "totalDepartments"),
};

const ShapeSpec sigGetTaxRates{
    .slots = {iface(), outI32(), outI32(), inputJson("json"), outBuffer(), bufferSize(),
              integer("numberOfRecordsRequested", 12)},
    .output = page("taxRates", "receivedTaxRates", "totalTaxRates"),
};

// The supervisor password goes to the device only.
const ShapeSpec sigSetDepts{
    .slots = {iface(), inputJson("json"), outBuffer(), bufferSize(), byte8("numberOfDepartments", 20),
              inputText("supervisorPassword")},
    .output = textOf(0),
};

const ShapeSpec runGetTaxRatesEx{
    .slots = {iface(), byte8("offsetOfTaxRates"), outI32(), outI32(), inputJson("json"), outBuffer(), bufferSize(),
              integer("numberOfRecordsRequested", 8)},
    .output = page("taxRates", "receivedTaxRates", "totalTaxRates", "offsetOfTaxRates"),
    .fixedExport = "Json_FP3_GetTaxRates_Ex",
};

const ShapeSpec runGetDepartmentsEx{
    .slots = {iface(), byte8("offsetOfDepartments"), outI32(), outI32(), inputJson("json"), outBuffer(), bufferSize(),
              integer("numberOfDepartments", 12)},
    .output = page("departments", "receivedDepartments", "totalDepartments", "offsetOfDepartments"),
    .fixedExport = "Json_FP3_GetDepartments_Ex",
};

}  // namespace tsb::shapes
