// Writes the fuzz targets' seeds: every message type's binary form, every content element and
// every client props document, each made by the messages themselves, each document posted as a
// console's form, and each binary form in a UDP data packet beside the other packet types.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "messaging/MessageTypes.h"
#include "server/access/UdpHeader.h"

namespace {

namespace fs = std::filesystem;

// One definition per element the factory reads, with the parts each class reads filled in.
constexpr const char* kDefinitions[] = {
    "<poll cid='6' text='P&amp;' duration='20' type='4'><poll-choices>"
    "<answer number='2' text='B' correct='1' email='8'/><answer number='1' text='A'>"
    "<answer-media><medium asset='12345, a.png'/></answer-media></answer>"
    "<answer number='3'/></poll-choices><points correct='3'/><response incorrect='no'/></poll>",
    "<poll-results cid='6' text='P'><poll-choices><answer number='1' text='A' votes='3'/>"
    "<answer number='2' text='B' votes='5'/></poll-choices></poll-results>",
    "<delayed-poll-results cid='6' text='P' duration='20'><poll-choices>"
    "<answer number='1' text='A' votes='4'/></poll-choices></delayed-poll-results>",
    "<question cid='5' text='Q' duration='30' is-delayed='1'><question-choices>"
    "<answer number='2' text='B' correct='1' email='77'>"
    "<answer-media><medium asset='i 7'/></answer-media></answer><answer number='1' text='A'/>"
    "</question-choices><points correct='10' incorrect='-1' participation='2'/>"
    "<response correct='r'/></question>",
    "<delayed-trivia cid='5' text='Q' duration='30'><question-choices>"
    "<answer number='1' text='A' correct='1'/></question-choices></delayed-trivia>",
    "<leaderboard cid='8' type='15' title='Top' participants='3' special-users='1'><leaders>"
    "<user name='ann' info='x' score='9' time='2'/><user name='bo' score='4' time='1'/>"
    "</leaders><special-users><user name='cy' score='-1' time='0'/></special-users>"
    "</leaderboard>",
    "<textblock cid='3' type='-2' title='T' duration='15' text='say &quot;hi&quot;'/>",
    "<statistic cid='4' text='Scores'><columns><column number='1' column-name='c1'/>"
    "<column number='2' column-name='c2'/></columns><rows><row number='1' row-name='r1'>"
    "<statistic-item columnid='1' value='a'/><statistic-item columnid='2' value='b'/></row>"
    "</rows></statistic>",
    "<active-image cid='5' title='I'><media><medium asset='image 1' url='u' location='3'/>"
    "</media></active-image>",
    "<animation cid='6' text='Go' duration='12'><frames rate='25'>"
    "<frame number='1' image='a.png' points='3'/><frame number='2' image='b.png'/></frames>"
    "<points correct='10' incorrect='-2'/><response correct='yes'/></animation>",
    "<match cid='7' text='Pair' duration='30'><items rate='0'><item left_number='1' "
    "right_number='2' left_image='li' right_image='ri' left_text='lt' right_text='rt'/>"
    "</items><points correct='5'/></match>",
};

// The props of each client "type", as a client fills them.
struct ClientProps {
  // Every pointer here goes to a string literal, so nothing owns or frees text. The type serves
  // twice, as the root's "type" attribute and as the seed's file name: "101" gives props/101,
  // form/101 and wire/props-101. Two entries with the same type would therefore overwrite each
  // other's files.
  const char* type;
  // A vector of pairs keeps the listed order, so the attributes are set in that order on every
  // run.
  std::vector<std::pair<const char*, const char*>> props;
};
// The list is built on the first call and lives until exit, so the reference handed out stays
// valid for the caller's whole loop.
const std::vector<ClientProps>& clientProps() {
  static const std::vector<ClientProps> forms = {
      {"101",
       {{"username", "ann"},
        {"city", "Oslo"},
        {"state", "OS"},
        {"email", "a@b.c"},
        {"producerid", "p7"},
        {"ui1", "42abc"},
        {"zipcode", "0150"},
        {"birthdate", "1990-02-03"},
        {"gender", "f"},
        {"host", "data"},
        {"block", "12"}}},
      {"102", {{"points", "25"}, {"time", "3"}}},
      {"103", {{"id", "77"}, {"answer", "2"}, {"points", "10"}}},
      {"104", {{"id", "9"}, {"answer", "3"}, {"points", "250"}, {"time", "1500"}}},
  };
  return forms;
}

// Binary mode keeps every byte as it is, and an existing file is replaced, so a second run
// refreshes the seeds. A failed open leaves the stream in a failed state in which write does
// nothing, so the one test after the write catches both failures.
void save(const fs::path& file, const void* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// wireOf traps when the message does not fill exactly the size it computed, so a message that
// breaks this rule stops the run instead of becoming a seed. The bytes leave out the stamps, the
// same form that exercise reads back through createFromBuffer.
void saveWire(const fs::path& dir, const std::string& name, const OVMessage& message) {
  const std::vector<uint8_t> bytes = fuzz::wireOf(message);
  save(dir / name, bytes.data(), bytes.size());
}

void saveText(const fs::path& file, const HVNString& text) {
  save(file, text.c_str(), text.length());
}

// The text as a console posts it: a form field's value, every byte but letters and digits
// escaped, a blank as "+".
void saveForm(const fs::path& file, const HVNString& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string form = "cmd=";
  for (uint32_t at = 0; at < text.length(); ++at) {
    // Without the cast a byte above 127 could be negative, which isalnum does not accept and which
    // would make the shift below give a negative index. With it, byte 0xE9 is 233: the high half
    // is 14 and the low half 9, so "%E9" is written.
    const auto c = static_cast<unsigned char>(text[at]);
    if (std::isalnum(c)) {
      form += static_cast<char>(c);
    } else if (c == ' ') {
      form += '+';
    } else {
      form += '%';
      form += kHex[c >> 4];
      form += kHex[c & 15];
    }
  }
  // A second field follows so that a reader has to find where the first one ends. An "&" or "="
  // inside the text was escaped as "%26" or "%3D", so the first bare "&" is the end of the value.
  // The text "<a b" gives "cmd=%3Ca+b&next=1".
  form += "&next=1";
  save(file, form.data(), form.size());
}

// A datagram of that type with the payload after its header.
void saveDatagram(const fs::path& file, uint16_t type, uint32_t value,
                  const std::vector<uint8_t>& payload = {}) {
  UdpHeader header;
  header.length = static_cast<uint16_t>(UdpHeader::kSize + payload.size());
  header.type = type;
  header.sessionId = 0x1234abcd;
  header.value = value;
  std::vector<uint8_t> bytes(UdpHeader::kSize);
  header.write(bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  save(file, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: %s CORPUS_DIR (writes wire/, xml/, props/, form/ and udp/ under it)\n",
                 argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  const fs::path wire = root / "wire", xml = root / "xml", props = root / "props";
  const fs::path forms = root / "form", udp = root / "udp";
  for (const fs::path& dir : {wire, xml, props, forms, udp}) fs::create_directories(dir);
  const MessageFactory factory;

  // Every type built by number, as a fresh message writes it.
  for (const MessageTypeInfo* row = messageTypesBegin(); row != messageTypesEnd(); ++row) {
    fuzz::MessagePtr message(factory.create(row->number));
    if (message != nullptr) saveWire(wire, "fresh-" + std::to_string(row->number), *message);
  }
  // Every content element, filled, in the form the class writes it, and its binary form.
  for (const char* definition : kDefinitions) {
    auto parsed = AdvXMLParser::Document::parse(HVNString(definition));
    fuzz::MessagePtr message(factory.createFromXML(parsed->getRoot()));
    if (message == nullptr) throw std::runtime_error(std::string("not read: ") + definition);
    const std::string name = parsed->getRoot()->getName().c_str();
    HVNString text;
    message->toXMLString(text);
    saveText(xml / name, text);
    saveForm(forms / name, text);
    saveWire(wire, name, *message);
  }
  // Every client document, and the binary form of the message it gives.
  for (const ClientProps& form : clientProps()) {
    AdvXMLParser::Document document("message");
    AdvXMLParser::Element* message = document.getRoot();
    message->setAttribute("type", form.type);
    AdvXMLParser::Element* attributes = message->addElement("props");
    for (const auto& [name, value] : form.props) attributes->setAttribute(name, value);
    HVNString text;
    document.write(text);
    saveText(props / form.type, text);
    saveForm(forms / form.type, text);
    fuzz::MessagePtr built(factory.createFromProps(message));
    if (built == nullptr) throw std::runtime_error(std::string("not built: ") + form.type);
    saveWire(wire, std::string("props-") + form.type, *built);
  }
  // Every packet type of the UDP protocol, and every binary form above in a data packet.
  for (uint16_t type = 1; type <= UdpHeader::kHighestType; ++type) {
    saveDatagram(udp / ("type-" + std::to_string(type)), type,
                 type == UdpHeader::kError ? UdpHeader::errorValue(UdpHeader::kNotHandled) : 7);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(wire)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)), {});
    saveDatagram(udp / ("data-" + entry.path().filename().string()), UdpHeader::kData, 1, payload);
  }
  return 0;
}
