// StatisticMessage: a titled table of named columns and rows of cells shown to viewers.
#pragma once

#include <cstdint>

#include "messaging/ContentItemMessage.h"
#include "runtime/TPriorityQueue.h"

class StatisticMessage : public WireMessage<StatisticMessage, ContentItemMessage> {
 public:
  // Texts in ascending order of their numbers, in insertion order among equal numbers.
  using NumberedTexts = TPriorityQueue<HVNString, int32_t>;
  struct RowInfo {
    HVNString name;
    NumberedTexts cells{0};  // keyed by column id
  };
  using Rows = TPriorityQueue<RowInfo, int32_t>;

  StatisticMessage() : WireMessage(kStatistic) {}

  int32_t getStatisticId() const { return statisticId_; }
  const HVNString& getText() const { return text_; }
  const NumberedTexts& getColumns() const { return columns_; }
  const Rows& getRows() const { return rows_; }

  int toFieldList(FieldList& list) override;
  // The content part, "text", then the "column" children of "columns" and the "row" children
  // of "rows" (with their "statistic-item" cells), each under its number.
  int fromXML(AdvXMLParser::Element* element) override;
  int fillXMLElement(AdvXMLParser::Element* element) override;

  // "4s11": id, text, column and row counts; "s" per column; per row "s1" (name, cell count)
  // and "s" per cell. No numbers travel: a reader numbers everything 1, 2, 3 in order.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.statisticId_);
    v.text(m.text_);
    const int32_t columns = v.count(m.columns_.count(), ListCount::k8Bits);
    const int32_t rows = v.count(m.rows_.count(), ListCount::k8Bits);
    v.entries(m.columns_, columns, [](auto& fields, auto& column) { fields.text(column.value); });
    v.entries(m.rows_, rows, [](auto& fields, auto& row) {
      fields.text(row.value.name);
      const int32_t cells = fields.count(row.value.cells.count(), ListCount::k8Bits);
      fields.entries(row.value.cells, cells,
                     [](auto& cellFields, auto& cell) { cellFields.text(cell.value); });
    });
  }

 private:
  NumberedTexts columns_{0};
  Rows rows_{0};
  int32_t statisticId_ = 0;  // 0 for a statistic defined in XML
  HVNString text_;
};
