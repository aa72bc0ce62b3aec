// The statistic table and the text block: XML, field lists, trigger text and binary forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/StatisticMessage.h"
#include "messaging/TextMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// Builds statistic and text messages from XML literals and checks them through their getters,
// written XML, field lists, trigger text, bytes and clones. The sample returned here gives its
// columns, rows and cells out of number order and is shared by several tests, so changing it
// shifts the expected lists in all of them. Two helpers turn the queues into string vectors and
// row references, so that one comparison covers both order and content. Tests that call this
// function directly hand the result to a MessagePtr, which then owns it.
StatisticMessage* table() {
  return readXml<StatisticMessage>(
      "<statistic cid='4' text='Scores'>"
      "<columns><column number='3' column-name='c3'/><column number='1' column-name='c1'/>"
      "<other number='0' column-name='x'/><column number='2' column-name='c2'/></columns>"
      "<rows><row number='2' row-name='r2'><statistic-item columnid='1' value='a'/></row>"
      "<row number='1' row-name='r1'><statistic-item columnid='4' value='first'/>"
      "<statistic-item columnid='2' value='b'/><statistic-item columnid='4' value='second'/>"
      "</row></rows></statistic>");
}

// Lists the values in the order the queue's iterator gives them, which is what the callers
// compare. With numbers set, each value has its priority in front, so a column numbered 2 and
// named c2 becomes 2:c2.
std::vector<std::string> texts(const StatisticMessage::NumberedTexts& queue, bool numbers) {
  std::vector<std::string> out;
  for (StatisticMessage::NumberedTexts::ConstIterator it(queue); !it.isDone(); it.Step()) {
    // Both branches become std::string, so the vector holds copies and does not depend on the
    // queue afterwards.
    out.push_back(numbers
                      ? std::to_string(it.iterator().priority) + ":" + it.iterator().value.c_str()
                      : it.iterator().value.c_str());
  }
  return out;
}

// Here index is a position in the queue's order, not a row number: index 0 of table() is row 1,
// which stands second in the document. It must be below the row count, since the loop steps
// without testing isDone. The message must outlive the returned reference.
const StatisticMessage::RowInfo& row(const StatisticMessage& statistic, int index) {
  StatisticMessage::Rows::ConstIterator it(statistic.getRows());
  for (int i = 0; i < index; ++i) it.Step();
  return it.iterator().value;
}

class StatisticTextWireTest : public testing::TestWithParam<WireSample> {};

TEST_P(StatisticTextWireTest, BinaryForm) { checkWireForm(GetParam()); }

// The table() format reads as id, text and two one-byte counts, then three column names; row r1
// follows as name, count and three cells, and r2 as name, count and one cell. In the Text sample,
// "hi" is 68 69 00 and the duration 30 is 00 00 00 1E. A new column, row or cell in table()
// therefore needs a new format string as well.
INSTANTIATE_TEST_SUITE_P(
    Classes, StatisticTextWireTest,
    testing::Values(
        wireSample<TextMessage>(
            "Text",
            [] { return readXml<TextMessage>("<textblock cid='5' text='hi' duration='30'/>"); },
            "s4",
            "00 0C 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 68 69 00 00 00 00 1E 00 05 00 "
            "3C"),
        wireSample<TextMessage>(
            "EmptyText", [] { return new TextMessage(); }, "s4"),
        wireSample<StatisticMessage>("Statistic", table,
                                     "4s11sss"
                                     "s1sss"
                                     "s1s"),
        wireSample<StatisticMessage>(
            "EmptyStatistic", [] { return new StatisticMessage(); }, "4s11",
            "00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 "
            "3C")),
    sampleName);

// GoogleTest lists the parameterised cases under the prefix Classes/, so this plain test can use
// the same suite name without joining them.
TEST(StatisticTextWireTest, RandomBytesStayInBounds) {
  // 24 and 12 are the values of the first two bytes in the samples above, 00 18 for a statistic
  // and 00 0C for a text block.
  checkRandomBytes([] { return new StatisticMessage(); }, 24);
  checkRandomBytes([] { return new TextMessage(); }, 12);
}

TEST(StatisticXmlTest, ColumnsAndRowsInNumberOrderCellsInDocumentOrder) {
  MessagePtr message(table());
  // The cast is valid because table() creates a StatisticMessage and clone or base pointers do not
  // change the object's real type.
  const auto& statistic = static_cast<const StatisticMessage&>(*message);
  EXPECT_STREQ(statistic.getText().c_str(), "Scores");
  // The document order is 3, 1, 2 with a foreign element in between; that element adds no column
  // although it has a number and a name.
  EXPECT_EQ(texts(statistic.getColumns(), true),
            (std::vector<std::string>{"1:c1", "2:c2", "3:c3"}));
  ASSERT_EQ(statistic.getRows().count(), 2);
  EXPECT_STREQ(row(statistic, 0).name.c_str(), "r1");
  // Two cells of column 4 both stay, in document order, around column 2.
  EXPECT_EQ(texts(row(statistic, 0).cells, true),
            (std::vector<std::string>{"2:b", "4:first", "4:second"}));
  // The cid attribute sets the item id only, so the statistic id keeps its initial 0.
  EXPECT_EQ(statistic.getStatisticId(), 0);
  EXPECT_EQ(statistic.getItemID(), 4);
}

// Sends one message down both paths, to show which of them keeps the gaps in the numbering.
TEST(StatisticXmlTest, NumbersSurviveXmlButTheBinaryFormRenumbers) {
  MessagePtr message(readXml<StatisticMessage>(
      "<statistic><columns><column number='9' column-name='b'/><column number='5' "
      "column-name='a'/></columns><rows><row number='7' row-name='r'>"
      "<statistic-item columnid='9' value='v'/></row></rows></statistic>"));
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  StatisticMessage again;
  ASSERT_GE(again.fromXML(parse(text.c_str())->getRoot()), 0);
  EXPECT_EQ(texts(again.getColumns(), true), (std::vector<std::string>{"5:a", "9:b"}));
  EXPECT_EQ(texts(row(again, 0).cells, true), (std::vector<std::string>{"9:v"}));

  // The bytes carry names and counts but no numbers, so the reader numbers entries by position.
  // Columns 5 and 9 come back as 1 and 2, and row 7 as 1. The only cell of the row was in column 9
  // and comes back as 1, because cells are counted within their own row.
  const Bytes bytes = written(*message);
  StatisticMessage decoded;
  ASSERT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(texts(decoded.getColumns(), true), (std::vector<std::string>{"1:a", "2:b"}));
  EXPECT_EQ(StatisticMessage::Rows::ConstIterator(decoded.getRows()).iterator().priority, 1);
  EXPECT_EQ(texts(row(decoded, 0).cells, true), (std::vector<std::string>{"1:v"}));
}

TEST(StatisticXmlTest, WrittenElement) {
  MessagePtr message(readXml<StatisticMessage>(
      "<statistic cid='1' text='T'><columns><column number='2' column-name='n&amp;'/>"
      "</columns><rows><row number='1' row-name='r'><statistic-item columnid='2' value='v'/>"
      "</row></rows></statistic>"));
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  // The column name is read as "n&" and must be escaped again on the way out. The title, alias and
  // sponsor parts appear even though the input has none of them.
  EXPECT_STREQ(
      text.c_str(),
      "\n<statistic cid=\"1\" title=\"\" alias=\"\" type=\"0\" location=\"0\" text=\"T\">\n"
      "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
      "  <columns>\n    <column number=\"2\" column-name=\"n&amp;\"/>\n  </columns>\n"
      "  <rows>\n    <row number=\"1\" row-name=\"r\">\n"
      "      <statistic-item columnid=\"2\" value=\"v\"/>\n    </row>\n  </rows>\n"
      "</statistic>");
  // Without columns and rows neither child is written.
  StatisticMessage empty;
  // The string still holds the previous output, which contained both elements, so the searches
  // below also show that toXMLString replaces the text instead of appending to it.
  ASSERT_GT(empty.toXMLString(text), 0);
  EXPECT_EQ(std::string(text.c_str()).find("<rows"), std::string::npos);
  EXPECT_EQ(std::string(text.c_str()).find("<columns"), std::string::npos);
}

TEST(StatisticFieldsTest, KeysInOrder) {
  MessagePtr message(table());
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  std::vector<std::string> names = keys(list);
  names.erase(names.begin(), names.begin() + 10);  // "MessageType" and the content part
  EXPECT_EQ(names,
            (std::vector<std::string>{"ID", "ColCount", "RowCount", "Text", "ColName1", "ColName2",
                                      "ColName3", "RowName1", "RowCount1", "Row1Col1", "Row1Col2",
                                      "Row1Col3", "RowName2", "RowCount2", "Row2Col1"}));
  // Keys count positions from 1 in sorted order, so they match the column numbers here only
  // because those are 1 to 3.
  EXPECT_STREQ(list.lookup("ColName1").asString(), "c1");
  EXPECT_STREQ(list.lookup("ColName3").asString(), "c3");
  EXPECT_EQ(list.lookup("RowCount1").getType(), GenericValue::kLong);
  // RowCount1 is the number of cells in the first row, while the plain RowCount is the number of
  // rows.
  EXPECT_EQ(list.lookup("RowCount1").asLong(), 3);
  // The cell "second" has columnid 4 but is the third cell of its row, so its key ends in Col3.
  EXPECT_STREQ(list.lookup("Row1Col3").asString(), "second");
  // The conversion goes one way: a statistic cannot be filled from a field list, and it has no
  // trigger text either.
  EXPECT_EQ(message->fromFieldList(list), -1);
  EXPECT_EQ(message->toATVEFTrigger().length(), 0u);
  // A key the list holds already fails the list.
  FieldList taken;
  // The key differs from ColName2 only in case, so this also shows that the list compares keys
  // without regard to case.
  taken.insert("colname2", "x");
  EXPECT_EQ(message->toFieldList(taken), -1);
}

TEST(StatisticFieldsTest, WithoutRowsNoRowKeys) {
  MessagePtr message(readXml<StatisticMessage>(
      "<statistic><columns><column number='1' column-name='c'/></columns></statistic>"));
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  EXPECT_EQ(list.lookup("RowCount").asLong(), 0);
  EXPECT_FALSE(list.contains("RowName1"));
}

TEST(StatisticWireTest, IdFromTheBinaryFormGoesToTheFieldList) {
  // id 7, empty title, no media or fields, five empty texts, type 0, location 0, then the
  // statistic id 77, text "t", one column "c", no rows.
  const uint8_t bytes[] = {0, 24, 0, 0, 0, 7, 0, 0,  0,   0, 0, 0, 0,   0,
                           0, 0,  0, 0, 0, 0, 0, 77, 't', 0, 1, 0, 'c', 0};
  StatisticMessage statistic;
  // The result must equal the whole array size; a smaller one would mean that bytes were left
  // unread.
  ASSERT_EQ(statistic.read(bytes, sizeof bytes), static_cast<int32_t>(sizeof bytes));
  EXPECT_EQ(statistic.getStatisticId(), 77);
  EXPECT_EQ(texts(statistic.getColumns(), true), (std::vector<std::string>{"1:c"}));
  FieldList list;
  ASSERT_GE(statistic.toFieldList(list), 0);
  // The message id in these bytes is 7, so 77 shows that the ID key takes the statistic id.
  EXPECT_EQ(list.lookup("ID").asLong(), 77);
}

TEST(StatisticCopyTest, CloneCopiesRowsAndCells) {
  MessagePtr message(table());
  MessagePtr copy(message->clone());
  const auto& statistic = static_cast<const StatisticMessage&>(*copy);
  EXPECT_EQ(texts(statistic.getColumns(), false), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(texts(row(statistic, 0).cells, false),
            (std::vector<std::string>{"b", "first", "second"}));
  // Comparing the bytes also covers what the lists above leave out, such as the title text and the
  // second row.
  EXPECT_EQ(hex(written(*copy)), hex(written(*message)));
}

TEST(TextMessageTest, TriggerEscapesTheTextBeforeASpacedClose) {
  MessagePtr message(readXml<TextMessage>(
      "<textblock cid='3' type='-2' title='T' duration='15' text='say \"hi\" &amp; go'/>"));
  // After parsing, the text is say "hi" & go, so the entities expected here come from the
  // trigger's own escaping. The type -2 and cid 3 become typeID and itemID.
  EXPECT_STREQ(message->toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"15\" typeID=\"-2\" itemID=\"3\">"
               "<fields><field n=\"title\" v=\"T\"/><field n=\"location\" v=\"0\"/>"
               "<field n=\"text\" v=\"say &quot;hi&quot; &amp; go\" /></fields></trigger>");
}

TEST(TextMessageTest, XmlWritesTextAndDurationFirst) {
  MessagePtr message(readXml<TextMessage>("<textblock cid='3' text='x' duration='9'/>"));
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  // Searching backwards from position 0 can only match at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(std::string(text.c_str()).rfind("\n<textblock text=\"x\" duration=\"9\" cid=\"3\" ", 0),
            0u);
  // Absent attributes leave the fields as they are.
  message->fromXML(parse("<textblock/>")->getRoot());
  const auto& block = static_cast<const TextMessage&>(*message);
  EXPECT_STREQ(block.getText().c_str(), "x");
  EXPECT_EQ(block.getDuration(), 9);
}

TEST(TextMessageTest, FieldListAndCopy) {
  MessagePtr message(readXml<TextMessage>(
      "<textblock cid='3' text='x' duration='9'><varfields><field name='extra' value='e'/>"
      "</varfields></textblock>"));
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  std::vector<std::string> names = keys(list);
  // The ten keys skipped are "MessageType" and the content part. The document's own field "extra"
  // comes after the fixed keys.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 10, names.end()),
            (std::vector<std::string>{"Text", "ID", "Duration", "extra"}));
  // The two numbers have different types in the list: the ID is an int and the duration a long.
  EXPECT_EQ(list.lookup("ID").getType(), GenericValue::kInt);
  EXPECT_EQ(list.lookup("Duration").getType(), GenericValue::kLong);
  EXPECT_EQ(list.lookup("Duration").asLong(), 9);
  EXPECT_EQ(message->fromFieldList(list), -1);
  MessagePtr copy(message->clone());
  EXPECT_EQ(copy->toATVEFTrigger(), message->toATVEFTrigger());
}

}  // namespace
