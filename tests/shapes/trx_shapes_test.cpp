// The transaction, transaction handle and table shapes, slot by slot through the real call path and the
// simulator's call journal; and the tracked transaction handle through whole sales.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/request_error.hpp"
#include "shape_cases.hpp"

namespace tsb::shapes::cases {
namespace {

// Checks the shapes that carry a transaction handle or read tables, and what each call does to the
// bridge's tracked handle. The case tables run through runCase, which judges one request by the
// slots the export received, the answer and the handle afterwards. RefusedMembers turns this
// round: a bad member must fail before the journal sees a call. SaleFlow strings calls together on
// one bridge, where a call builds on the handle that earlier calls left. A tracked handle of 0
// means that none is known.
const std::string kAllBits = str(~std::uint64_t{0});

// Bytes of a text as the journal shows it: lower-case hex with the closing zero.
std::string latin5(std::string_view bytes) { return hexWithZero(bytes); }

// The closing cases pin down when the tracked handle is cleared: the trxticket shape has to meet
// an export named as a close. trxticket with FP3_PrintSubtotal keeps the handle, and so does
// trxjson with FP3_Close. Neither the device's code 2564 nor a handle named by the request
// prevents the clearing: with 0x1A in the body the slot shows 26, yet the tracked handle still
// goes to 0. Cases without a tracked member expect the handle to stay as it was.
std::vector<ShapeCase> transactionCases() {
  // The journal shows as many slots as the export takes, so trxjson's call of FP3_Close stops
  // after five while Json_FP3_Payment shows all eight. A request count of 65535 is read as signed
  // 16 bits, which is -1, and sign-extended to kAllBits, just as -1 is. Latin-5 needs one byte per
  // letter, so "Üş" is dc fe and the closing 00. The literal with \xDE is split before EKER
  // because a hex escape takes in all hex digits that follow, and E is one.
  std::vector<ShapeCase> cases = {
      {.name = "trxsimple_passes_both_handles_and_the_timeout",
       .signature = "trxsimple",
       .exportName = "FP3_VoidAll",
       .body = R"({"timeout":1234})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "1234"},
       .output = ""},
      {.name = "a_handle_named_by_the_request_wins_over_the_tracked_one",
       .signature = "trxsimple",
       .exportName = "FP3_VoidAll",
       .body = R"({"hTrxHex":"0x1A","hTrx":32})",
       .faults = {R"({"export":"FP3_VoidAll","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "26", kTimeout},
       .output = ""},
      {.name = "trxparam_passes_param",
       .signature = "trxparam",
       .exportName = "FP3_TicketHeader",
       .body = R"({"param":2})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "2", kTimeout},
       .output = ""},
      {.name = "trxparam_null_passes_0",
       .signature = "trxparam",
       .exportName = "FP3_TicketHeader",
       .body = R"({"param":null})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "0", kTimeout},
       .output = ""},
      {.name = "trxticket_close_prints_and_clears_the_tracked_handle",
       .signature = "trxticket",
       .exportName = "FP3_Close",
       .body = "{}",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "50000", kTimeout},
       .outputHas = "FİŞ İPTAL EDİLDİ",
       .tracked = Tracked::Cleared},
      {.name = "trxticket_close_clears_also_after_a_device_failure",
       .signature = "TrxTicket",
       .exportName = "FP3_Close",
       .body = "{}",
       .faults = {R"({"export":"FP3_Close","rc":2564})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "50000", kTimeout},
       .rc = 2564,
       .output = "",
       .tracked = Tracked::Cleared},
      // The Kelvin sign U+212A lower-cases to "k".
      {.name = "trxticket_spelled_with_the_kelvin_sign",
       .signature = "TRXTIC\u212AET",
       .exportName = "FP3_Close",
       .body = "{}",
       .faults = {R"({"export":"FP3_Close","output":"KAPANDI"})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "50000", kTimeout},
       .output = "KAPANDI",
       .tracked = Tracked::Cleared},
      {.name = "trxticket_close_clears_also_when_the_request_names_the_handle",
       .signature = "trxticket",
       .exportName = "FP3_Close",
       .body = R"({"hTrxHex":"0x1A"})",
       .faults = {R"({"export":"FP3_Close","output":"KAPANDI"})"},
       .openTransaction = true,
       .slots = {"hInt", "26", "ptr", "50000", kTimeout},
       .output = "KAPANDI",
       .tracked = Tracked::Cleared},
      {.name = "trxticket_without_close_in_the_name_keeps_the_tracked_handle",
       .signature = "trxticket",
       .exportName = "FP3_PrintSubtotal",
       .body = "{}",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "50000", kTimeout},
       .outputHas = "ARA TOPLAM"},
      {.name = "trxjson_of_a_closing_export_keeps_the_tracked_handle",
       .signature = "trxjson",
       .exportName = "FP3_Close",
       .body = "{}",
       .faults = {R"({"export":"FP3_Close","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000"},
       .output = "{}"},
      {.name = "trxamount_passes_the_largest_u32_with_the_upper_half_zero",
       .signature = "trxamount",
       .exportName = "FP3_Minus",
       .body = R"({"amount":4294967295})",
       .faults = {R"({"export":"FP3_Minus","output":"İNDİRİM"})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "4294967295", "ptr", "50000", kTimeout},
       .output = "İNDİRİM"},
      {.name = "trxindexticket_passes_index",
       .signature = "trxindexticket",
       .exportName = "FP3_VoidPayment",
       .body = R"({"index":3})",
       .faults = {R"({"export":"FP3_VoidPayment","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "3", "ptr", "50000", kTimeout},
       .output = ""},
      {.name = "trxindexticket_passes_the_largest_index",
       .signature = "trxindexticket",
       .exportName = "FP3_VoidPayment",
       .body = R"({"index":65535})",
       .faults = {R"({"export":"FP3_VoidPayment","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "65535", "ptr", "50000", kTimeout},
       .output = ""},
      {.name = "trxjsonout_passes_the_json_as_written_in_latin5",
       .signature = "trxjsonout",
       .exportName = "Json_FP3_ItemSale",
       .body = R"({"json":{"name" : "ŞEKER","price":1250}})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"3", latin5("{\"name\" : \"\xDE"
                              "EKER\",\"price\":1250}")}},
       .outputHas = "ŞEKER"},
      {.name = "trxvoiditem_passes_the_largest_precision",
       .signature = "trxvoiditem",
       .exportName = "FP3_VoidItem",
       .body = R"({"index":2,"itemCount":1500,"itemCountPrecision":255})",
       .faults = {R"({"export":"FP3_VoidItem","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "2", "1500", "255", "ptr", "50000", kTimeout},
       .output = ""},
      {.name = "trxvoiditem_defaults",
       .signature = "trxvoiditem",
       .exportName = "FP3_VoidItem",
       .body = R"({"itemCountPrecision":3})",
       .faults = {R"({"export":"FP3_VoidItem","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "0", "0", "3", "ptr", "50000", kTimeout},
       .output = ""},
      {.name = "trxamounttext_passes_latin5_text_without_a_length_and_the_subtotal",
       .signature = "trxamounttext",
       .exportName = "FP3_Plus_Ex",
       .body = R"({"amount":150,"text":"Üş"})",
       .faults = {R"({"export":"FP3_Plus_Ex","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "150", "ptr", "ptr", "50000", "65535", kTimeout},
       .texts = {{"4", "dcfe00"}},
       .output = ""},
      {.name = "trxamounttext_item_index_and_absent_text",
       .signature = "trxamounttext",
       .exportName = "FP3_Plus_Ex",
       .body = R"({"indexOfItem":2})",
       .faults = {R"({"export":"FP3_Plus_Ex","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "0", "ptr", "ptr", "50000", "2", kTimeout},
       .texts = {{"4", "00"}},
       .output = ""},
      {.name = "trxjson_leaves_out_empty_buffers",
       .signature = "trxjson",
       .exportName = "Json_FP3_Payment",
       .body = R"({"json":{"type":"cash"}})",
       .faults = {R"({"export":"Json_FP3_Payment","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", "ptr", "50000", kTimeout},
       .texts = {{"3", latin5(R"({"type":"cash"})")}},
       .output = "{}"},
      {.name = "trxjson_text_in_the_first_buffer_is_a_string",
       .signature = "trxjson",
       .exportName = "Json_FP3_Payment",
       .body = "{}",
       .faults = {R"({"export":"Json_FP3_Payment","output":"OK","rc":9})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", "ptr", "50000", kTimeout},
       .texts = {{"3", latin5("{}")}},
       .rc = 9,
       .output = R"({"json":"OK"})"},
      {.name = "trxratetext_passes_the_largest_rate",
       .signature = "trxratetext",
       .exportName = "FP3_Inc",
       .body = R"({"rate":255,"text":"X"})",
       .faults = {R"({"export":"FP3_Inc","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "255", "ptr", "ptr", "50000", "65535", "ptr", kTimeout},
       .texts = {{"4", "5800"}},
       .output = R"({"changedAmount":0})"},
      {.name = "reversepayment_65535_requests_sets_every_bit_of_the_slot",
       .signature = "reversepayment",
       .exportName = "Json_FP3_ReversePayment",
       .body = R"({"numberOfPaymentRequests":65535})",
       .faults = {R"({"export":"Json_FP3_ReversePayment","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", kAllBits, "ptr", "50000", kTimeout},
       .texts = {{"3", latin5("{}")}},
       .output = "{}"},
      {.name = "reversepayment_asks_for_one_request_by_default",
       .signature = "reversepayment",
       .exportName = "Json_FP3_ReversePayment",
       .body = R"({"json":[]})",
       .faults = {R"({"export":"Json_FP3_ReversePayment","output":"[1, 2]"})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", "1", "ptr", "50000", kTimeout},
       .texts = {{"3", latin5("[]")}},
       .output = R"({"json":[1,2]})"},
      {.name = "reversepayment_minus_1_request_is_the_same_bits",
       .signature = "reversepayment",
       .exportName = "Json_FP3_ReversePayment",
       .body = R"({"numberOfPaymentRequests":-1})",
       .faults = {R"({"export":"Json_FP3_ReversePayment","rc":0})"},
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "ptr", "50000", kAllBits, "ptr", "50000", kTimeout},
       .texts = {{"3", latin5("{}")}},
       .output = "{}"},
  };
  return cases;
}

std::vector<ShapeCase> handleCases() {
  return {
      {.name = "start_passes_the_unique_id_and_its_length_counting_the_zero",
       .signature = "start",
       .exportName = "FP3_Ping",
       .body = R"({"uniqueId":"ABC","timeout":900})",
       .calledExport = "FP3_StartEx",
       .slots = {"hInt", "ptr", "0", "ptr", "4", "ptr", "0", "ptr", "0", "ptr", "900"},
       .texts = {{"4", "41424300"}},
       .output = R"({"hTrx":$H,"hTrxHex":"$X"})",
       .tracked = Tracked::Open},
      {.name = "start_without_a_unique_id_passes_a_lone_zero_of_length_1",
       .signature = "Start",
       .exportName = "FP3_Ping",
       .body = R"({"isBackground":null,"uniqueId":null})",
       .calledExport = "FP3_StartEx",
       .slots = {"hInt", "ptr", "0", "ptr", "1", "ptr", "0", "ptr", "0", "ptr", kTimeout},
       .texts = {{"4", "00"}},
       .output = R"({"hTrx":$H,"hTrxHex":"$X"})",
       .tracked = Tracked::Open},
      {.name = "start_counts_latin5_bytes_and_passes_isBackground",
       .signature = "start",
       .exportName = "FP3_Ping",
       .body = R"({"uniqueId":"şİ","isBackground":1})",
       .calledExport = "FP3_StartEx",
       .slots = {"hInt", "ptr", "1", "ptr", "3", "ptr", "0", "ptr", "0", "ptr", kTimeout},
       .texts = {{"4", "fedd00"}},
       .output = R"({"hTrx":$H,"hTrxHex":"$X"})",
       .tracked = Tracked::Open},
      // Naming the tracked handle, the start goes to the register without asking it for its transaction.
      {.name = "start_answered_with_a_failure_keeps_the_tracked_handle",
       .signature = "start",
       .exportName = "FP3_Ping",
       .body = R"({"hTrxHex":"0x4D"})",
       .faults = {R"({"export":"FP3_StartEx","rc":5})"},
       .trackedBefore = 77,
       .calledExport = "FP3_StartEx",
       .slots = {"hInt", "ptr", "0", "ptr", "1", "ptr", "0", "ptr", "0", "ptr", kTimeout},
       .texts = {{"4", "00"}},
       .rc = 5,
       .output = R"({"hTrx":0,"hTrxHex":"0x0000000000000000"})"},
      // Naming the tracked handle, the start goes to the register without asking it for its transaction.
      {.name = "start_answered_0_without_a_handle_keeps_the_tracked_handle",
       .signature = "start",
       .exportName = "FP3_Ping",
       .body = R"({"hTrxHex":"0x4D"})",
       .faults = {R"({"export":"FP3_StartEx","rc":0})"},
       .trackedBefore = 77,
       .calledExport = "FP3_StartEx",
       .slots = {"hInt", "ptr", "0", "ptr", "1", "ptr", "0", "ptr", "0", "ptr", kTimeout},
       .texts = {{"4", "00"}},
       .output = R"({"hTrx":0,"hTrxHex":"0x0000000000000000"})"},
      {.name = "getcurrenthandle_without_a_transaction_keeps_the_tracked_handle",
       .signature = "getcurrenthandle",
       .exportName = "FP3_Ping",
       .body = R"({"timeout":55})",
       .trackedBefore = 77,
       .calledExport = "FP3_GetCurrentHandle",
       .slots = {"hInt", "ptr", "ptr", "256", "55"},
       .output = R"({"hTrx":0,"hTrxHex":"0x0000000000000000","uniqueId":""})"},
      {.name = "getcurrenthandle_tracks_the_open_transaction",
       .signature = "GETCURRENTHANDLE",
       .exportName = "FP3_Ping",
       .body = "{}",
       .openTransaction = true,
       .trackedBefore = 77,
       .calledExport = "FP3_GetCurrentHandle",
       .slots = {"hInt", "ptr", "ptr", "256", kTimeout},
       .outputHas = R"("uniqueId":"SIM)",
       .tracked = Tracked::Open},
      {.name = "getcurrenthandle_reads_the_256_byte_buffer_filled_to_its_end",
       .signature = "getcurrenthandle",
       .exportName = "FP3_Ping",
       .body = "{}",
       .faults = {R"({"export":"FP3_GetCurrentHandle","output":")" + std::string(300, 'u') + R"("})"},
       .trackedBefore = 77,
       .calledExport = "FP3_GetCurrentHandle",
       .slots = {"hInt", "ptr", "ptr", "256", kTimeout},
       .output = R"({"hTrx":0,"hTrxHex":"0x0000000000000000","uniqueId":")" + std::string(256, 'u') + R"("})"},
  };
}

// The tax rates the simulator answers with, in order of index. The paging cases below expect the
// tail of this list: offset 4 skips indexes 1 to 4 and leaves 5 and 6.
const std::string kFirstTaxRates = R"([{"index":1,"rate":0},{"index":2,"rate":100},{"index":3,"rate":800},)"
                                   R"({"index":4,"rate":1000},{"index":5,"rate":1800},{"index":6,"rate":2000}])";

// Each shape has a default count of its own, seen as the last number among the slots: 12 for
// gettaxrates, 20 for getdepts, 8 for GetTaxRatesEx, 12 for GetDeptsEx and 20 for setdepts. The
// total and received counters stay 0 when a fault supplies only a text. Unlike trxjson, which
// leaves an empty buffer out of its answer, gettaxrates keeps it as an empty string.
std::vector<ShapeCase> tableCases() {
  // Under gettaxrates the _Ex export still gets the seven slots of that shape. It takes eight, so
  // the last holds nothing the shape passed and is marked "*". Its fifth slot is where it looks
  // for the JSON text, but the shape has its output buffer there, still empty, so the journal
  // reads a lone zero, "00". In the paging cases the offset only moves the window: 4 leaves two of
  // the six rates, and 44 lies past the end and leaves none, while totalTaxRates stays 6.
  return {
      {.name = "gettaxrates_asks_for_12_and_takes_no_timeout",
       .signature = "gettaxrates",
       .exportName = "Json_FP3_GetTaxRates",
       .body = R"({"timeout":5})",
       .slots = {"hInt", "ptr", "ptr", "ptr", "ptr", "50000", "12"},
       .texts = {{"4", latin5("{}")}},
       .output = R"({"receivedTaxRates":6,"taxRates":)" + kFirstTaxRates + R"(,"totalTaxRates":6})"},
      {.name = "gettaxrates_a_buffer_left_empty_is_the_empty_string",
       .signature = "gettaxrates",
       .exportName = "Json_FP3_GetTaxRates",
       .body = R"({"numberOfRecordsRequested":3})",
       .faults = {R"({"export":"Json_FP3_GetTaxRates","rc":7})"},
       .slots = {"hInt", "ptr", "ptr", "ptr", "ptr", "50000", "3"},
       .texts = {{"4", latin5("{}")}},
       .rc = 7,
       .output = R"({"receivedTaxRates":0,"taxRates":"","totalTaxRates":0})"},
      {.name = "getdepts_asks_for_20_and_sorts_the_records_members",
       .signature = "getdepts",
       .exportName = "Json_FP3_GetDepartments",
       .body = R"({"json":{"all":true}})",
       .faults = {R"({"export":"Json_FP3_GetDepartments","output":"[{\"b\":1, \"a\":\"İ\"}]"})"},
       .slots = {"hInt", "ptr", "ptr", "ptr", "ptr", "50000", "20"},
       .texts = {{"4", latin5(R"({"all":true})")}},
       .output = R"({"departments":[{"a":"İ","b":1}],"receivedDepartments":0,"totalDepartments":0})"},
      {.name = "getdepts_plain_text_is_a_string",
       .signature = "getdepts",
       .exportName = "Json_FP3_GetDepartments",
       .body = R"({"numberOfDepartments":2})",
       .faults = {R"({"export":"Json_FP3_GetDepartments","output":"YOK"})"},
       .slots = {"hInt", "ptr", "ptr", "ptr", "ptr", "50000", "2"},
       .texts = {{"4", latin5("{}")}},
       .output = R"({"departments":"YOK","receivedDepartments":0,"totalDepartments":0})"},
      {.name = "GetTaxRatesEx_is_found_trimmed_and_in_any_case_and_pages_by_offset",
       .signature = " gettaxratesex\t",
       .exportName = "Json_FP3_GetTaxRates_Ex",
       .body = R"({"offsetOfTaxRates":4})",
       .slots = {"hInt", "4", "ptr", "ptr", "ptr", "ptr", "50000", "8"},
       .texts = {{"5", latin5("{}")}},
       .output = R"({"offsetOfTaxRates":4,"receivedTaxRates":2,"taxRates":[{"index":5,"rate":1800},)"
                 R"({"index":6,"rate":2000}],"totalTaxRates":6})"},
      // A no-break space is Unicode white space: the generic registry's key is trimmed of it.
      {.name = "GetTaxRatesEx_is_found_between_no_break_spaces",
       .signature = "\u00A0GetTaxRatesEx\u00A0",
       .exportName = "Json_FP3_GetTaxRates_Ex",
       .body = R"({"offsetOfTaxRates":4})",
       .slots = {"hInt", "4", "ptr", "ptr", "ptr", "ptr", "50000", "8"},
       .texts = {{"5", latin5("{}")}},
       .output = R"({"offsetOfTaxRates":4,"receivedTaxRates":2,"taxRates":[{"index":5,"rate":1800},)"
                 R"({"index":6,"rate":2000}],"totalTaxRates":6})"},
      {.name = "GetTaxRatesEx_sends_and_echoes_the_offset_byte",
       .signature = "GetTaxRatesEx",
       .exportName = "Json_FP3_GetTaxRates_Ex",
       .body = R"({"offsetOfTaxRates":44,"numberOfRecordsRequested":1})",
       .slots = {"hInt", "44", "ptr", "ptr", "ptr", "ptr", "50000", "1"},
       .texts = {{"5", latin5("{}")}},
       .output = R"({"offsetOfTaxRates":44,"receivedTaxRates":0,"taxRates":[],"totalTaxRates":6})"},
      {.name = "GetDeptsEx_asks_for_12_and_passes_the_largest_offset",
       .signature = "GetDeptsEx",
       .exportName = "Json_FP3_GetDepartments_Ex",
       .body = R"({"offsetOfDepartments":255})",
       .slots = {"hInt", "255", "ptr", "ptr", "ptr", "ptr", "50000", "12"},
       .texts = {{"5", latin5("{}")}},
       .output = R"({"departments":[],"offsetOfDepartments":255,"receivedDepartments":0,"totalDepartments":12})"},
      {.name = "the_Ex_export_under_gettaxrates_gets_7_slots_and_no_offset",
       .signature = "gettaxrates",
       .exportName = "Json_FP3_GetTaxRates_Ex",
       .body = "{}",
       .faults = {R"({"export":"Json_FP3_GetTaxRates_Ex","rc":0})"},
       .slots = {"hInt", "ptr", "ptr", "ptr", "ptr", "50000", "12", "*"},
       .texts = {{"5", "00"}},
       .output = R"({"receivedTaxRates":0,"taxRates":"","totalTaxRates":0})"},
      {.name = "setdepts_passes_the_count_byte_and_no_password_by_default",
       .signature = "setdepts",
       .exportName = "Json_FP3_SetDepartments",
       .body = R"({"numberOfDepartments":44,"json":{"departments":[]}})",
       .slots = {"hInt", "ptr", "ptr", "50000", "44", "ptr"},
       .texts = {{"2", latin5(R"({"departments":[]})")}},
       .rc = 0x0A05,
       .output = ""},
      {.name = "setdepts_with_the_supervisor_password",
       .signature = "setdepts",
       .exportName = "Json_FP3_SetDepartments",
       .body = R"({"supervisorPassword":"1234","json":[{"index":12,"name":"ÇAY"}],"timeout":3})",
       .slots = {"hInt", "ptr", "ptr", "50000", "20", "ptr"},
       .texts = {{"2", latin5("[{\"index\":12,\"name\":\"\xC7"
                              "AY\"}]")}},
       .output = R"({"updated":1})"},
  };
}

using TransactionShapes = ShapeTable<50000>;
// TransactionShapes, HandleShapes and TableShapes are names for one and the same class, so they
// share its static sim_. That works because GoogleTest finishes a suite, teardown included, before
// it sets up the next one. The separate names keep the tables apart as suites.
TEST_P(TransactionShapes, CallTheExportWithTheDeclaredSlots) { runCase(*sim_, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, TransactionShapes, ::testing::ValuesIn(transactionCases()),
                         [](const auto& p) { return p.param.name; });

using HandleShapes = ShapeTable<50000>;
TEST_P(HandleShapes, CallTheFixedExportAndTrackTheHandle) { runCase(*sim_, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, HandleShapes, ::testing::ValuesIn(handleCases()),
                         [](const auto& p) { return p.param.name; });

using TableShapes = ShapeTable<50000>;
// None of the table cases opens a transaction or sets a tracked handle, so runCase also checks
// here that these shapes leave the handle at 0.
TEST_P(TableShapes, CallTheExportWithTheDeclaredSlots) { runCase(*sim_, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, TableShapes, ::testing::ValuesIn(tableCases()),
                         [](const auto& p) { return p.param.name; });

// A configured buffer of 8 bytes: the size slots follow it, and a text that fills it has no closing zero.
using SmallBufferShapes = ShapeTable<8>;
TEST_P(SmallBufferShapes, CallTheExportWithTheDeclaredSlots) { runCase(*sim_, GetParam()); }
// A cut answer is judged as it stands: {"a":1} is 7 bytes long and the x takes the eighth, so the
// buffer does not hold valid JSON and the answer carries it as a string, not as an object. The 16
// bytes of ARA TOPLAM 12,50 lose their second half in the same way. getcurrenthandle has a buffer
// of fixed size, so its size slot stays 256 whatever is configured.
INSTANTIATE_TEST_SUITE_P(
    Table, SmallBufferShapes,
    ::testing::Values(ShapeCase{.name = "trxticket_reads_a_full_buffer_whole",
                                .signature = "trxticket",
                                .exportName = "FP3_PrintSubtotal",
                                .body = "{}",
                                .faults = {R"({"export":"FP3_PrintSubtotal","output":"ARA TOPLAM 12,50"})"},
                                .openTransaction = true,
                                .slots = {"hInt", "hTrx", "ptr", "8", kTimeout},
                                .output = "ARA TOPL"},
                      ShapeCase{.name = "trxjson_both_buffers_have_the_configured_size",
                                .signature = "trxjson",
                                .exportName = "Json_FP3_Payment",
                                .body = "{}",
                                .faults = {R"({"export":"Json_FP3_Payment","output":"{\"a\":1}xyz"})"},
                                .openTransaction = true,
                                .slots = {"hInt", "hTrx", "ptr", "ptr", "8", "ptr", "8", kTimeout},
                                .texts = {{"3", latin5("{}")}},
                                .output = R"({"json":"{\"a\":1}x"})"},
                      ShapeCase{.name = "getcurrenthandle_keeps_its_own_256_bytes",
                                .signature = "getcurrenthandle",
                                .exportName = "FP3_Ping",
                                .body = "{}",
                                .faults = {R"({"export":"FP3_GetCurrentHandle","rc":0})"},
                                .calledExport = "FP3_GetCurrentHandle",
                                .slots = {"hInt", "ptr", "ptr", "256", kTimeout},
                                .output = R"({"hTrx":0,"hTrxHex":"0x0000000000000000","uniqueId":""})"}),
    [](const auto& p) { return p.param.name; });

// A member that cannot reach its slot as sent refuses the call, naming the member and what it takes;
// nothing is called and the tracked handle stays.
class RefusedMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_TRUE(sim_ && sim_->bridge); }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> RefusedMembers::sim_;

// A refusal is checked on all sides: its kind, the member it names, the full message, an empty
// journal and an unchanged tracked handle. The ranges are written out here as text, so a member
// whose slot type changes shows up as a wrong message.
TEST_F(RefusedMembers, NothingIsCalledAndTheRefusalSaysWhatTheMemberTakes) {
  const std::string int64 = "an integer from -9223372036854775808 to 9223372036854775807";
  const std::string uint16 = "an integer from 0 to 65535";
  const std::string uint32 = "an integer from 0 to 4294967295";
  const std::string uint64 = "an integer from 0 to 18446744073709551615";
  const std::string byte = "an integer from 0 to 255";
  const std::string hex = "a hexadecimal string up to 0xFFFFFFFFFFFFFFFF";
  // Some values sit one past a limit: 4294967296 is 2^32, one more than an amount can be, and 256
  // is one more than a byte holds. 1e2 and 26.0 are refused although 100 and 26 would fit, since a
  // fraction or an exponent rules a number out as an integer. true is not taken for 1. hTrx is
  // checked even beside a valid hTrxHex, which would win, so "26" as a string still refuses the
  // call.
  const struct {
    const char* signature;
    const char* exportName;
    const char* body;
    std::string member;
    std::string takes;
  } cases[] = {
      {"trxvoiditem", "FP3_VoidItem", R"({"index":"1","itemCount":1})", "index", uint16},
      {"trxvoiditem", "FP3_VoidItem", R"({"index":1,"itemCount":-1})", "itemCount", uint64},
      {"trxvoiditem", "FP3_VoidItem", R"({"itemCountPrecision":256})", "itemCountPrecision", byte},
      {"trxamount", "FP3_Minus", R"({"amount":12.5})", "amount", uint32},
      {"trxamount", "FP3_Minus", R"({"amount":-1})", "amount", uint32},
      {"trxamount", "FP3_Minus", R"({"amount":4294967296})", "amount", uint32},
      {"trxamount", "FP3_Minus", R"({"amount":1e2})", "amount", uint32},
      {"trxindexticket", "FP3_VoidPayment", R"({"index":70000})", "index", uint16},
      {"trxratetext", "FP3_Inc", R"({"rate":300,"text":"X"})", "rate", byte},
      {"trxratetext", "FP3_Inc", R"({"rate":10,"indexOfItem":-1})", "indexOfItem", uint16},
      {"trxamounttext", "FP3_Plus_Ex", R"({"amount":1,"text":5})", "text", "a string"},
      {"reversepayment", "Json_FP3_ReversePayment", R"({"numberOfPaymentRequests":65537})", "numberOfPaymentRequests",
       "an integer from -32768 to 65535"},
      {"trxparam", "FP3_TicketHeader", R"({"param":"2"})", "param", int64},
      {"intqueryjson", "Json_FP3_GetRecord", R"({"param":5.5})", "param", int64},
      {"optionflags", "FP3_OptionFlags", R"({"flagsToBeSet":-1})", "flagsToBeSet", uint64},
      {"start", "FP3_Ping", R"({"isBackground":true})", "isBackground", byte},
      {"start", "FP3_Ping", R"({"isBackground":257})", "isBackground", byte},
      {"start", "FP3_Ping", R"({"uniqueId":42})", "uniqueId", "a string"},
      {"GetTaxRatesEx", "Json_FP3_GetTaxRates_Ex", R"({"offsetOfTaxRates":300})", "offsetOfTaxRates", byte},
      {"GetDeptsEx", "Json_FP3_GetDepartments_Ex", R"({"offsetOfDepartments":-1})", "offsetOfDepartments", byte},
      {"getdepts", "Json_FP3_GetDepartments", R"({"numberOfDepartments":"20"})", "numberOfDepartments", int64},
      {"setdepts", "Json_FP3_SetDepartments", R"({"numberOfDepartments":300})", "numberOfDepartments", byte},
      {"setdepts", "Json_FP3_SetDepartments", R"({"supervisorPassword":1234})", "supervisorPassword", "a string"},
      // The transaction handle, where a shape takes one; the other member is checked too.
      {"trxsimple", "FP3_VoidAll", R"({"hTrxHex":"zz"})", "hTrxHex", hex},
      {"trxsimple", "FP3_VoidAll", R"({"hTrxHex":26})", "hTrxHex", hex},
      {"trxsimple", "FP3_VoidAll", R"({"hTrx":-1})", "hTrx", uint64},
      {"trxsimple", "FP3_VoidAll", R"({"hTrxHex":"0x1A","hTrx":"26"})", "hTrx", uint64},
      {"optionflags", "FP3_OptionFlags", R"({"hTrx":26.0})", "hTrx", uint64},
      // The time-out, for every shape: the stale-handle refresh reads it also where the shape passes none.
      {"trxsimple", "FP3_VoidAll", R"({"timeout":"5"})", "timeout", int64},
      {"noargs", "FP3_Ping", R"({"timeout":5000.5})", "timeout", int64},
      {"getcurrenthandle", "FP3_Ping", R"({"timeout":[5]})", "timeout", int64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + " " + c.body);
    sim_->reset();
    // An open transaction gives the tracked handle a value other than 0, so the last check below
    // can tell a kept handle from a cleared one.
    const std::uint64_t open = rotateTransaction(*sim_->bridge);
    trackedTrx(*sim_->bridge).store(open);
    // Cleared after the set-up and just before the call, so that an empty journal speaks for this
    // request alone.
    simControl(*sim_->bridge, R"({"op":"clearJournal"})");

    auto r = dispatch::CallAsync(*sim_->bridge, c.exportName, c.signature, device::readPayload(c.body));
    // error() may only be read on a failure, so a call that gets through must stop the test here
    // and not go on to the checks of the refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
    EXPECT_EQ(r.error().field(), c.member);
    EXPECT_EQ(r.error().message(), "invalid parameter \"" + c.member + "\": " + c.takes);
    // This rules out the stale-handle refresh as well, since a journalled FP3_GetCurrentHandle
    // would also fail the check.
    EXPECT_TRUE(simJournal(*sim_->bridge).empty());
    EXPECT_EQ(sim_->bridge->TrackedHTrx(), open);
  }
}

// Whole sales through single calls, following the tracked transaction handle from start to close.
class SaleFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(sim_ && sim_->bridge);
    // AStaleHandleIsRefreshedAndTheCallRetriedOnce ends with its transaction still open. A later
    // start that met it would answer 2080, where the tests want 0.
    sim_->reset();
  }
  static device::DllBridge& bridge() { return *sim_->bridge; }
  // Sends one request and hands back its answer. A request that ends in an error is noted as a
  // test failure and gives the code 0xFFFFFFFF with no text, a code none of the tests expects, so
  // the caller's own checks fail too instead of reading a missing result.
  static FunctionResult call(const std::string& exportName, const std::string& signature, const std::string& body) {
    auto r = dispatch::CallAsync(bridge(), exportName, signature, device::readPayload(body));
    // EXPECT and not ASSERT, since ASSERT returns without a value and so compiles only in void
    // functions. The streamed error is evaluated only when the check fails, so error() is not
    // touched on a success.
    EXPECT_TRUE(r) << exportName << ": " << r.error().message();
    return r ? *r : FunctionResult{0xFFFFFFFFu, {}};
  }
  static nlohmann::json parsed(const FunctionResult& r) {
    // With false as the last argument, text that is not JSON gives a discarded value and no
    // exception; is_object is then false and the check prints the text.
    auto j = nlohmann::json::parse(r.text(), nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.text();
    return j;
  }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> SaleFlow::sim_;

// The sums of this sale: items of 1000 and 500 and an increase of 100 make 1600 due, so 2000 in
// cash give 400 back. The later bodies name no handle, so each step depends on the one that start
// left on the bridge.
TEST_F(SaleFlow, StartSellPayAndCloseFollowTheTrackedHandle) {
  const auto started = call("FP3_Ping", "start", R"({"uniqueId":"SATIŞ-1"})");
  ASSERT_EQ(started.ReturnCode, 0u);
  // Read as an unsigned 64-bit integer, since a handle can lie above 2^53, where a double may
  // round it.
  const std::uint64_t h = parsed(started)["hTrx"].get<std::uint64_t>();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(bridge().TrackedHTrx(), h);

  // Forgotten by the bridge, the open transaction is found again by both handle shapes.
  trackedTrx(bridge()).store(0);
  // start finds the transaction still open and answers 2080 together with its handle. So a code
  // other than 0 does not by itself keep a handle from being tracked; the failure with code 5 in
  // the start table came with handle 0.
  const auto again = call("FP3_Ping", "start", "{}");
  EXPECT_EQ(again.ReturnCode, 2080u);
  EXPECT_EQ(parsed(again)["hTrx"].get<std::uint64_t>(), h);
  EXPECT_EQ(bridge().TrackedHTrx(), h) << "2080 with a handle tracks it";
  // Set back to 0 once more, or the check after getcurrenthandle would pass on the handle that
  // start has just tracked.
  trackedTrx(bridge()).store(0);
  const auto current = call("FP3_Ping", "getcurrenthandle", "{}");
  // The id is still that of the first start, so the second one opened nothing new. Its Ş went out
  // as a Latin-5 byte and comes back as UTF-8.
  EXPECT_EQ(current.text(), format(R"({"hTrx":%d,"hTrxHex":"%s","uniqueId":"SATIŞ-1"})", h, hex16(h)));
  EXPECT_EQ(bridge().TrackedHTrx(), h);

  EXPECT_EQ(call("Json_FP3_ItemSale", "trxjsonout", R"({"json":{"name":"ŞEKER","price":1000}})").ReturnCode, 0u);
  EXPECT_EQ(call("Json_FP3_ItemSale", "trxjsonout", R"({"json":{"department":2,"price":500}})").ReturnCode, 0u);
  // indexOfItem has to be sent, because an absent one passes 65535 and not 0. The expected 100 is
  // 10 per cent of the first item's 1000, not of the 1500 of both items.
  const auto inc = call("FP3_Inc", "trxratetext", R"({"rate":10,"indexOfItem":0})");
  EXPECT_EQ(inc.ReturnCode, 0u);
  EXPECT_EQ(parsed(inc)["changedAmount"], 100) << inc.text();
  EXPECT_NE(inc.text().find(R"("ticket":"%10 ARTIRIM)"), std::string::npos) << inc.text();

  const auto paid = call("Json_FP3_Payment", "trxjson", R"({"json":{"type":"cash","amount":2000}})");
  ASSERT_EQ(paid.ReturnCode, 0u);
  const auto payment = parsed(paid);
  EXPECT_EQ(payment["json"]["change"], 400) << paid.text();
  EXPECT_TRUE(payment["ticket"].is_string());
  EXPECT_EQ(bridge().TrackedHTrx(), h) << "only a closing call ends the tracked transaction";

  const auto closed = call("FP3_Close", "trxticket", "{}");
  EXPECT_EQ(closed.ReturnCode, 0u);
  EXPECT_NE(closed.text().find("PARA ÜSTÜ"), std::string::npos) << closed.text();
  EXPECT_EQ(bridge().TrackedHTrx(), 0u);

  // With nothing tracked the next transaction call passes 0, which names no transaction: the device's
  // answer leads to one refresh, and without an open transaction the retry fails the same way.
  EXPECT_EQ(call("FP3_VoidAll", "trxsimple", "{}").ReturnCode, 2317u);
  EXPECT_EQ(bridge().TrackedHTrx(), 0u);
}

// Follows the whole repair of a stale handle: the sale is sent with the old handle, the register
// is asked for the current one, that one is tracked and the sale is sent again. The caller sees
// only the second answer, with code 0.
TEST_F(SaleFlow, AStaleHandleIsRefreshedAndTheCallRetriedOnce) {
  ASSERT_EQ(call("FP3_Ping", "start", "{}").ReturnCode, 0u);
  const std::uint64_t first = bridge().TrackedHTrx();
  // The register now has another handle while the bridge still holds the first. If both were equal
  // the sale would succeed at once and there would be nothing to refresh.
  const std::uint64_t rotated = rotateTransaction(bridge());
  ASSERT_NE(rotated, first);
  // start has left its own call in the journal, and the list of three below must begin with the
  // sale.
  simControl(bridge(), R"({"op":"clearJournal"})");

  const auto sold = call("Json_FP3_ItemSale", "trxjsonout", R"({"json":{"price":250}})");
  EXPECT_EQ(sold.ReturnCode, 0u) << sold.text();
  EXPECT_EQ(bridge().TrackedHTrx(), rotated);
  const auto calls = simJournal(bridge());
  // The exact list proves one refresh and one retry, and the ASSERT guards the reads of calls[0]
  // and calls[2], where slots[1] is the transaction handle.
  ASSERT_EQ(tsb::testing::exportsOf(calls),
            (std::vector<std::string>{"Json_FP3_ItemSale", "FP3_GetCurrentHandle", "Json_FP3_ItemSale"}));
  EXPECT_EQ(calls[0].slots[1], first);
  EXPECT_EQ(calls[2].slots[1], rotated);
}

// A double holds whole numbers exactly up to 2^53 = 9007199254740992, but not 2^53 + 1. A handle
// that went through a double on its way into the answer could come out as another number.
TEST_F(SaleFlow, HandlesAbove2To53AreExactInTheAnswers) {
  std::uint64_t h = 0;
  // Rotates until a large handle turns up. When every other handle is large, the second turn is
  // enough at the latest; the 8 only bounds the loop, and the ASSERT after it fails if none came.
  for (int i = 0; i < 8 && h < (std::uint64_t{1} << 53); ++i) h = rotateTransaction(bridge());
  ASSERT_GE(h, std::uint64_t{1} << 53) << "the simulator hands out large handles every other time";

  // start can stand beside getcurrenthandle because a transaction is already open: it then returns
  // that one's handle, so both must answer h.
  for (const char* signature : {"getcurrenthandle", "start"}) {
    SCOPED_TRACE(signature);
    // Forgotten before each turn, or the second signature would pass on the handle the first had
    // tracked.
    trackedTrx(bridge()).store(0);
    const auto r = call("FP3_Ping", signature, "{}");
    const auto answer = parsed(r);
    EXPECT_EQ(answer["hTrxHex"], hex16(h));
    EXPECT_EQ(answer["hTrx"].get<std::uint64_t>(), h) << r.text();
    EXPECT_EQ(bridge().TrackedHTrx(), h);
  }
}

}  // namespace
}  // namespace tsb::shapes::cases
