// A user's stored chain state: its wire form, the per-user-key secrets and
// identity-provider record inside it, and the stored record (schema byte 7
// and the serialised state).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/sigchains.pb.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/schema_test_support.h"
#include "sigchain/stored_user_chain_state.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using namespace schema_test;
using testing_util::ThrowsInternalError;

// Bytes that are not valid UTF-8.
const std::string kNotUtf8("\xff\xfe\xc3\x28", 4);

// The fill byte marks where a secret came from: a test that finds 32 bytes of 0x02 or 0x12 knows
// which record survived. The generation is stored inside the secret as well as in the map key, so
// callers pass the same number in both places.
client::PerUserKeyFull Secret(char fill, uint32_t generation) {
  client::PerUserKeyFull secret;
  secret.set_seed(std::string(32, fill));
  secret.mutable_ad()->mutable_v()->set_version(1);
  secret.mutable_ad()->mutable_g()->set_generation(generation);
  return secret;
}

// A state with some of everything, secrets included.
client::UserChainState FullState() {
  client::UserChainState state;
  state.mutable_chain_state()->mutable_seqno()->set_seqno(4);
  state.mutable_user_id()->set_uid("u");
  state.set_is_self(true);
  // The reference points into the map, so the setters below fill the stored entry. The map key
  // repeats the seqno inside the entry, here 1.
  auto& device = (*state.mutable_devices())[1];
  device.mutable_seqno()->set_seqno(1);
  device.set_active(true);
  device.mutable_added_at()->mutable_timestamp()->set_time(7);
  state.add_puks()->mutable_seqno()->set_seqno(1);
  state.add_historical_email_details()->mutable_user_seqno()->set_seqno(1);
  (*state.mutable_device_name_versions())[kNotUtf8].set_version(2);
  // Setting false explicitly still marks the field as present, so it is written and takes part in
  // the round trips.
  state.set_missing_device_names(false);
  state.set_puk_rotation_needed(true);
  (*state.mutable_puk_secrets())[1] = Secret('\x11', 1);
  (*state.mutable_puk_secrets())[2] = Secret('\x22', 2);
  state.mutable_other_chains()->mutable_email_chain()->mutable_email()->set_email("e");
  state.mutable_lockdown_mode_approval_class()->set_seqno(0);
  // The seqno matches the map key used below. The key value is 4 + 60 = 64 bytes and starts with
  // bytes that are not UTF-8, so it survives only if it is handled as raw bytes.
  state.mutable_escrow_device_seqno()->set_seqno(3);
  (*state.mutable_escrow_device_keys())[3] = kNotUtf8 + std::string(60, '\x33');
  return state;
}

TEST(UserChainStateTest, FreshStateOfAnotherUser) {
  client::UserChainState state;
  state.mutable_chain_state()->mutable_seqno()->set_seqno(0);
  state.mutable_user_id()->set_uid("u");
  state.set_is_self(false);
  // Field 1 is four bytes holding a seqno message whose value is 0, field 2 wraps the uid "u"
  // (0x75), and 1800 is field 3 set to false. The zero and the false appear because presence, not
  // value, decides what is written.
  EXPECT_EQ(ToHex(Wire(state)), ToHex(Bytes("0a04 0a020800 1203 0a0175 1800")));
  const auto back = Parse<client::UserChainState>(Wire(state));
  EXPECT_TRUE(back.has_is_self());
  EXPECT_FALSE(back.is_self());
  EXPECT_TRUE(back.chain_state().seqno().has_seqno());
}

TEST(UserChainStateTest, FieldTagsAndPresence) {
  client::UserChainState state;
  state.set_missing_device_names(false);
  state.set_puk_rotation_needed(false);
  state.mutable_idp_sig_info();
  state.mutable_other_chains();
  state.mutable_lockdown_mode_approval_class();
  state.mutable_escrow_device_seqno();
  (*state.mutable_escrow_device_keys())[0];
  (*state.mutable_devices())[0];
  // Each tag is the field number times 8 plus the wire type: 0x50 is field 10 as a varint, and
  // 0x82 0x01 encodes 130, which is field 16 with a length. Messages that were merely touched are
  // written with length 0. A map entry writes both key and value even at their defaults, hence the
  // 0800 1200 inside fields 5 and 19.
  EXPECT_EQ(ToHex(Wire(state)),
            ToHex(Bytes("2a04 0800 1200 5000 6000 7200 820100 8a0100 920100 9a0104 0800 1200")));
  const auto back = Parse<client::UserChainState>(Wire(state));
  EXPECT_TRUE(back.has_idp_sig_info());
  EXPECT_TRUE(back.has_puk_rotation_needed());
  ASSERT_EQ(back.devices().count(0), 1u);
}

TEST(UserChainStateTest, NumbersFourteenAndFifteenAreItsOwnFields) {
  // Field 14 holds an IDPSigInfo (its field 4 empty), field 15 a puk_secrets
  // entry for generation 1 whose seed is present and empty.
  const auto state = Parse<client::UserChainState>(Bytes("7202 2200 7a06 0801 1202 0a00"));
  // In the bytes above, 0x72 is 14 * 8 + 2 and 0x7a is 15 * 8 + 2. Renumbering either field would
  // make stored records parse into the wrong place or into the unknown fields.
  ASSERT_TRUE(state.has_idp_sig_info());
  EXPECT_TRUE(state.idp_sig_info().has_text());
  ASSERT_EQ(state.puk_secrets().count(1), 1u);
  EXPECT_TRUE(state.puk_secrets().at(1).has_seed());
  EXPECT_TRUE(state.puk_secrets().at(1).seed().empty());
}

TEST(UserChainStateTest, UnknownNumbersAndRawBytesSurvive) {
  // Fields 4, 11 and 13 are not defined; they go back out after the known
  // fields.
  const auto unknown = Parse<client::UserChainState>(Bytes("2001 5802 6803 0a00"));
  // The input has field 4 ahead of field 1, while the output starts with field 1 (0a00) and then
  // lists 2001, 5802 and 6803 in their original order. Reading and rewriting a record therefore
  // loses no field this schema does not know.
  EXPECT_EQ(ToHex(Wire(unknown)), "0a00200158026803");

  const auto full = FullState();
  const auto back = Parse<client::UserChainState>(Wire(full));
  // The map key is not valid UTF-8, so this lookup works only while parsing does not enforce UTF-8
  // on it.
  EXPECT_EQ(back.device_name_versions().at(kNotUtf8).version(), 2u);
  EXPECT_EQ(back.escrow_device_keys().at(3), full.escrow_device_keys().at(3));
  // Map entries have no guaranteed order on the wire, so equal states are compared in their
  // deterministic form.
  EXPECT_EQ(Deterministic(back), Deterministic(full));
}

TEST(UserChainStateTest, DuplicateDeviceKeyKeepsTheLaterEntry) {
  // A map travels as repeated key and value entries, so the same key can occur twice. Both entries
  // here have key 5, with seqno 1 and then seqno 2.
  const auto state =
      Parse<client::UserChainState>(Bytes("2a08 0805 1204 1202 0801 2a08 0805 1204 1202 0802"));
  ASSERT_EQ(state.devices().size(), 1u);
  EXPECT_EQ(state.devices().at(5).seqno().seqno(), 2u);
}

TEST(UserChainStateTest, MergeReplacesSecretsAndMergesTheIdpRecord) {
  client::UserChainState target;
  (*target.mutable_puk_secrets())[2] = Secret('\x02', 2);
  (*target.mutable_puk_secrets())[2].set_spare_bytes("target");
  (*target.mutable_puk_secrets())[3] = Secret('\x03', 3);
  // The text is set only on the target and the first optional text on both sides, which separates
  // a field-by-field merge from a replacement of the whole message.
  target.mutable_idp_sig_info()->set_text("kept");
  target.mutable_idp_sig_info()->set_first_optional_text("old");
  target.add_puks();

  client::UserChainState source;
  (*source.mutable_puk_secrets())[1] = Secret('\x01', 1);
  (*source.mutable_puk_secrets())[2] = Secret('\x12', 2);
  source.mutable_idp_sig_info()->set_first_optional_text("new");
  source.mutable_idp_sig_info()->mutable_seqno()->set_seqno(9);
  source.add_puks();

  target.MergeFrom(source);
  // Two generations on each side with generation 2 in common leave 1, 2 and 3. The target's spare
  // bytes for generation 2 must be gone, since a map merge replaces the value under an existing
  // key.
  ASSERT_EQ(target.puk_secrets().size(), 3u);
  // Generation 2 is the source's record, not a field merge of the two.
  EXPECT_EQ(Wire(target.puk_secrets().at(2)), Wire(source.puk_secrets().at(2)));
  EXPECT_EQ(target.puk_secrets().at(3).seed(), std::string(32, '\x03'));
  EXPECT_EQ(target.idp_sig_info().text(), "kept");
  EXPECT_EQ(target.idp_sig_info().first_optional_text(), "new");
  EXPECT_EQ(target.idp_sig_info().seqno().seqno(), 9u);
  // Repeated fields are appended without looking for duplicates, so two equal, empty entries both
  // remain.
  EXPECT_EQ(target.puks_size(), 2);
}

TEST(StoredUserChainStateTest, RoundTripWithSecrets) {
  EXPECT_EQ(StoredUserChainStateKey("abc"), "us_abc");
  const auto state = FullState();
  const std::string record = SerializeStoredUserChainState(state);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0], '\x07');
  // After the schema byte comes the plain serialisation, with no length or checksum in between.
  // The seeds are part of it, so the record is itself secret material.
  EXPECT_EQ(record.substr(1), Wire(state));
  const auto back = ParseStoredUserChainState(record);
  ASSERT_TRUE(back.has_value());
  const client::UserChainState& parsed = back->GetState();
  EXPECT_EQ(Deterministic(parsed), Deterministic(state));
  EXPECT_EQ(parsed.puk_secrets().at(2).seed(), std::string(32, '\x22'));
  EXPECT_EQ(parsed.puk_secrets().at(2).ad().g().generation(), 2u);
  EXPECT_EQ(parsed.escrow_device_keys().at(3), state.escrow_device_keys().at(3));
}

TEST(StoredUserChainStateTest, SchemaByte) {
  // The schema byte alone is a complete record, because an empty message serialises to zero bytes.
  // An empty string is different: it has no schema byte and yields no value.
  const auto empty_state = ParseStoredUserChainState(std::string(1, '\x07'));
  ASSERT_TRUE(empty_state.has_value());
  EXPECT_EQ(empty_state->GetState().ByteSizeLong(), 0u);
  EXPECT_EQ(SerializeStoredUserChainState(client::UserChainState()), std::string(1, '\x07'));

  // Another schema byte is not this layout: not parsed, even when the rest
  // would parse.
  const std::string state = Wire(FullState());
  EXPECT_FALSE(ParseStoredUserChainState("").has_value());
  EXPECT_FALSE(ParseStoredUserChainState(std::string(1, '\x06') + state).has_value());
  EXPECT_FALSE(ParseStoredUserChainState(std::string(1, '\x08') + state).has_value());
  // Without the prefix the first byte is 0x0a, the tag of the chain state field, which is not the
  // expected 0x07.
  EXPECT_FALSE(ParseStoredUserChainState(state).has_value());

  // Once the schema byte matches, a broken body throws instead of returning no value. Here field 1
  // announces five bytes and only one follows.
  EXPECT_THAT([] { ParseStoredUserChainState(Bytes("07 0a 05 00")); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: client.UserChainState"));
}

}  // namespace
}  // namespace jexobase
