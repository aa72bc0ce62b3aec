// StatisticMessage: its field list and XML.
#include "messaging/StatisticMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Element;

int StatisticMessage::toFieldList(FieldList& list) {
  // The base fields go in first, and their result is handed through each later append as the
  // running state.
  int sofar = appendFields(ContentItemMessage::toFieldList(list), list,
                           {{"ID", GenericValue::fromLong(statisticId_)},
                            {"ColCount", GenericValue::fromLong(columns_.count())},
                            {"RowCount", GenericValue::fromLong(rows_.count())},
                            {"Text", text_.c_str()}});
  // Keys count positions, not stored numbers: columns numbered 10 and 20 get the suffixes 1 and 2.
  int32_t k = 1;
  for (NumberedTexts::ConstIterator it(columns_); !it.isDone(); it.Step(), ++k) {
    sofar = appendFields(sofar, list,
                         {{numberedKey("ColName", k).c_str(), it.iterator().value.c_str()}});
  }
  int32_t r = 1;
  for (Rows::ConstIterator row(rows_); !row.isDone(); row.Step(), ++r) {
    const RowInfo& info = row.iterator().value;
    // With a number after it, "RowCount" gives the cells of that one row; the bare key above gives
    // the number of rows.
    sofar = appendFields(
        sofar, list,
        {{numberedKey("RowName", r).c_str(), info.name.c_str()},
         {numberedKey("RowCount", r).c_str(), GenericValue::fromLong(info.cells.count())}});
    const HVNString cellKey = numberedKey("Row", r, "Col");
    int32_t c = 1;
    // The cell index is also a position. A row with cells for column ids 1 and 3 lists them as 1
    // and 2, so the ids are lost here.
    for (NumberedTexts::ConstIterator cell(info.cells); !cell.isDone(); cell.Step(), ++c) {
      sofar = appendFields(sofar, list,
                           {{numberedKey(cellKey, c).c_str(), cell.iterator().value.c_str()}});
    }
  }
  return finishFieldList(sofar, list);
}

int StatisticMessage::fromXML(Element* element) {
  int read = ContentItemMessage::fromXML(element);
  // A failed content part ends the read before the table is touched.
  if (read < 0) return read;
  read += takeTextAttribute(*element, "text", text_);
  for (Element* column : element->getElement("columns")->elements("column")) {
    // The number becomes the priority that sorts the queue, so the order of elements in the XML
    // matters only among equal numbers. Entries join those already held; nothing is cleared first.
    columns_.push(column->getAttribute("column-name"), readNumberAttribute(*column, "number"));
    ++read;
  }
  for (Element* row : element->getElement("rows")->elements("row")) {
    RowInfo info;
    info.name = row->getAttribute("row-name");
    for (Element* cell : row->elements("statistic-item")) {
      info.cells.push(cell->getAttribute("value"), readNumberAttribute(*cell, "columnid"));
    }
    // The row is pushed once its cells are gathered, and counts as one item however many cells it
    // has.
    rows_.push(info, readNumberAttribute(*row, "number"));
    ++read;
  }
  return read;
}

int StatisticMessage::fillXMLElement(Element* element) {
  int written = ContentItemMessage::fillXMLElement(element);
  element->setAttribute("text", text_);
  // An empty list gets no wrapper element at all.
  if (columns_.count() > 0) {
    Element* columns = element->addElement("columns");
    for (NumberedTexts::ConstIterator it(columns_); !it.isDone(); it.Step()) {
      Element* column = columns->addElement("column");
      // The stored number is written, not the position, so reading the XML again gives the same
      // order.
      column->setAttribute("number", it.iterator().priority);
      column->setAttribute("column-name", it.iterator().value);
    }
  }
  if (rows_.count() > 0) {
    Element* rows = element->addElement("rows");
    for (Rows::ConstIterator it(rows_); !it.isDone(); it.Step()) {
      Element* row = rows->addElement("row");
      row->setAttribute("number", it.iterator().priority);
      row->setAttribute("row-name", it.iterator().value.name);
      for (NumberedTexts::ConstIterator cell(it.iterator().value.cells); !cell.isDone();
           cell.Step()) {
        Element* item = row->addElement("statistic-item");
        // Here the column id is kept, unlike in the field list.
        item->setAttribute("columnid", cell.iterator().priority);
        item->setAttribute("value", cell.iterator().value);
      }
    }
  }
  // Adds one for the text, then each column and row but no cells: 2 columns and 3 rows add 6 to
  // the content part's count.
  return written + 1 + columns_.count() + rows_.count();
}
