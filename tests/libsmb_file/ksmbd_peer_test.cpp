// File operations against the kernel's SMB server (ksmbd VM) at 2.1 and
// 3.1.1, and at 3.0 with mandatory encryption: what korvi writes is read
// back by impacket's client at 2.1, and the attribute, name-space, EA,
// stream and server-side copy calls are checked through the server.

#include "libsmb_file/share_fixture.h"

#include <cstdio>
#include <map>

#include "common/temp_dir.h"

using namespace korvi::libsmb::test;

namespace {

// Holds one ksmbd server for the whole suite: it starts before the first test, is shared through
// the static pointer and goes after the last. Files therefore outlive the test that wrote them, so
// the tests keep apart by using distinct names or by putting the dialect number in the name.
class KsmbdFiles : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		peer = new ksmbd_peer;
		// The result is not looked at here, because a test body is the better place to stop; each
		// test of this fixture begins by asserting that peer->pid is not 0. The share option gives
		// named streams a place to live, which the stream step below depends on.
		peer->start("--share-opt 'vfs objects = streams_xattr'");
	}
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}
	static ksmbd_peer *peer;
};

ksmbd_peer *KsmbdFiles::peer = nullptr;

// At 2.1 the session setup completes only with signing required: without
// it the transport refuses ksmbd's final reply (NT_STATUS_ACCESS_DENIED).
// With signing, ksmbd's end-of-file answers at 2.1 are refused the same
// way, so reads at 2.1 stay inside the file.
int signing_for(enum protocol_types proto)
{
	return proto == PROTOCOL_SMB2_10 ? SMB_SIGNING_REQUIRED : SMB_SIGNING_DEFAULT;
}

// Picks how many bytes to ask for in a pull. With exact 7 and beyond 100, 2.1 asks for 7 and stays
// inside the file, while 3.1.1 asks for 100 and so also exercises the end-of-file answer.
uint64_t read_size(enum protocol_types proto, uint64_t exact, uint64_t beyond)
{
	return proto == PROTOCOL_SMB2_10 ? exact : beyond;
}

// Runs cmd through the shell and returns its standard output. A failed popen gives an empty string
// and the exit status is dropped, so callers learn of trouble only from the text they get.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	// fgets delivers at most 511 characters a time; a longer line arrives in pieces that the
	// appending joins again.
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	return out;
}

// Hashes with the system's sha256sum, so the expected value does not depend on the SMB code under
// test. The tool prints the hash first and the path after it; 256 bits are 64 hex digits, hence
// the cut at 64.
std::string sha256_of(const std::vector<uint8_t> &data)
{
	korvi::test::temp_dir dir("clifile-sha");
	std::string path = dir.write("data", data);
	std::string out = run("sha256sum " + path);
	return out.substr(0, 64);
}

// name -> sha256 of the file as impacket's SMB 2.1 client reads it.
std::map<std::string, std::string> impacket_read(int port, const std::vector<std::string> &names)
{
	std::string cmd = "/usr/bin/python3 " + std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_file/impacket_read.py " +
	                  std::to_string(port) + " share";
	// Names reach the shell inside single quotes, so they must not contain a single quote
	// themselves.
	for (const auto &n : names)
		cmd += " '" + n + "'";
	std::map<std::string, std::string> got;
	std::string out = run(cmd + " 2>/dev/null");
	size_t pos = 0;
	while (pos < out.size()) {
		// Each output line is split at its first space into name and hash, so a name must not
		// contain a space. Lines with no space are skipped. If the last line lacks a newline, nl
		// is npos: substr then takes the rest and pos jumps to the end, which stops the loop.
		size_t nl = out.find('\n', pos);
		std::string line = out.substr(pos, nl - pos);
		size_t sp = line.find(' ');
		if (sp != std::string::npos)
			got[line.substr(0, sp)] = line.substr(sp + 1);
		pos = nl == std::string::npos ? out.size() : nl + 1;
	}
	return got;
}

// Read position in a vector that is only borrowed: the vector has to outlive the cli_push call
// that uses it.
struct source_state {
	const std::vector<uint8_t> *data;
	size_t pos;
};

// Hands out the next bytes, fewer than n near the end and 0 once all are taken. cli_push is given
// no length, so that 0 is how it learns the data is over. pos never passes the size, so the
// subtraction cannot wrap.
size_t vector_source(uint8_t *buf, size_t n, void *priv)
{
	auto *s = static_cast<source_state *>(priv);
	size_t take = std::min(n, s->data->size() - s->pos);
	memcpy(buf, s->data->data() + s->pos, take);
	s->pos += take;
	return take;
}

// Appends whatever arrives without looking at offsets, so comparing the result with the source
// also proves that the pull delivered its pieces in order.
NTSTATUS vector_sink(const uint8_t *buf, size_t n, void *priv)
{
	auto *v = static_cast<std::vector<uint8_t> *>(priv);
	v->insert(v->end(), buf, buf + n);
	return NT_STATUS_OK;
}

// Opens name and returns the handle. The tests leave the disposition at 5 when they write a file
// afresh and pass 1 when the existing content must stay. A failure is recorded but does not end
// the test, since ASSERT macros need a function returning void; the caller then goes on with
// whatever fnum holds.
uint16_t create(cli_state *cli, const char *name, uint32_t disposition = 5)
{
	uint16_t fnum = 0;
	NTSTATUS st = cli_ntcreate(cli, name, 0, 0x0012019F, 0x80, 7, disposition, 0x40, 0, &fnum, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << name << ": " << nt_errstr(st);
	return fnum;
}

// Reads a file from offset 0 through its own handle. size_hint is the number of bytes requested,
// not a promise about the size: it may exceed the file, except at 2.1, where callers must go
// through read_size.
std::vector<uint8_t> pull_all(cli_state *cli, const char *name, uint64_t size_hint)
{
	uint16_t fnum = create(cli, name, 1);
	std::vector<uint8_t> got;
	uint64_t received = 0;
	NTSTATUS st = cli_pull(cli, fnum, 0, size_hint, 0, vector_sink, &got, &received);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(cli, fnum)));
	return got;
}

} // namespace

TEST_F(KsmbdFiles, WrittenFilesReadBackByAnotherClient)
{
	ASSERT_NE(peer->pid, 0);
	for (enum protocol_types proto : {PROTOCOL_SMB2_10, PROTOCOL_SMB3_11}) {
		SCOPED_TRACE(proto);
		share_conn c;
		ASSERT_TRUE(c.open(peer->port, proto, "share", signing_for(proto)));
		std::string tag = std::to_string(int(proto));
		std::string all_name = "writeall" + tag + ".bin", push_name = "push" + tag + ".bin";
		// 3 MiB + 5 is 3145733 bytes, so the data does not divide into equal round chunks and a
		// short last write is needed. The second argument varies with the dialect and between the
		// two files, so that they do not share one expected content.
		std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 5, 10 + proto);
		uint16_t fnum = create(c.cli, all_name.c_str());
		size_t written = 0;
		NTSTATUS st = cli_writeall(c.cli, fnum, 0, data.data(), 0, data.size(), &written);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));

		std::vector<uint8_t> pushed = pattern(4 * 1024 * 1024 + 999, 20 + proto);
		fnum = create(c.cli, push_name.c_str());
		source_state src = {&pushed, 0};
		st = cli_push(c.cli, fnum, 0, 0, 0, vector_source, &src);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));

		// Both handles are closed by now, and the reading is done by a separate process over its
		// own connection, so nothing held on korvi's side can make the check pass.
		auto got = impacket_read(peer->port, {all_name, push_name});
		EXPECT_EQ(got[all_name], sha256_of(data));
		EXPECT_EQ(got[push_name], sha256_of(pushed));

		// The end of the file inside a 16 MiB read window: the pull ends
		// with what there is and the connection goes on working.
		std::vector<uint8_t> back =
		        pull_all(c.cli, push_name.c_str(), read_size(proto, pushed.size(), 64 * 1024 * 1024));
		EXPECT_TRUE(back == pushed);
		uint16_t attr = 0;
		off_t size = 0;
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, push_name.c_str(), &attr, &size, nullptr)));
		EXPECT_EQ(size, off_t(pushed.size()));
	}
}

// The steps form a chain on one file: it is cut to 4 bytes, given times, attributes, EAs and a
// stream, then renamed from f to g. Later checks expect those 4 bytes, so a step that changes the
// main data breaks the ones after it. The directory is removed at the end of each round.
TEST_F(KsmbdFiles, AttributesNamespaceEasAndStreams)
{
	ASSERT_NE(peer->pid, 0);
	for (enum protocol_types proto : {PROTOCOL_SMB2_10, PROTOCOL_SMB3_11}) {
		SCOPED_TRACE(proto);
		share_conn c;
		ASSERT_TRUE(c.open(peer->port, proto, "share", signing_for(proto)));
		std::string dir = "d" + std::to_string(int(proto));
		std::string f = dir + "\\f.txt", g = dir + "\\g.txt";
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_mkdir(c.cli, dir.c_str())));
		uint16_t fnum = create(c.cli, f.c_str());
		const char *text = "some text for the file";
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_writeall(c.cli, fnum, 0, reinterpret_cast<const uint8_t *>(text), 0,
		                                         strlen(text), nullptr)));
		// Truncation and times through the handle.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_ftruncate(c.cli, fnum, 4)));
		// A fixed time in the past, which the server would not produce by itself. It is set after
		// the truncation because changing the size can update the write time.
		time_t when = 1433160000;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_setattrE(c.cli, fnum, 0, 0, when)));
		uint16_t attr = 0;
		off_t size = 0;
		time_t mtime = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_getattrE(c.cli, fnum, &attr, &size, nullptr, nullptr, &mtime)));
		EXPECT_EQ(size, 4);
		EXPECT_EQ(mtime, when);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));

		// Times and attributes by path.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_setatr(c.cli, f.c_str(), 0x2 /* hidden */, when + 3600)));
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, f.c_str(), &attr, &size, &mtime)));
		// An hour more than the value set through the handle, so a time left over from that call
		// would not match.
		EXPECT_EQ(mtime, when + 3600);
		EXPECT_EQ(attr & 0x2, 0x2);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_setatr(c.cli, f.c_str(), 0, 0))); // clears them again
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, f.c_str(), &attr, nullptr, nullptr)));
		EXPECT_EQ(attr & 0x2, 0);

		// Extended attributes by path and by handle.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_set_ea_path(c.cli, f.c_str(), "KORVIA", "first", 5)));
		// Opened with disposition 1 because the 4 bytes and KORVIA must survive for the checks
		// below.
		fnum = create(c.cli, f.c_str(), 1);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_set_ea_fnum(c.cli, fnum, "KORVIB", "2", 1)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		HPOOL_CTX *mem = hpool_new(nullptr);
		size_t num = 0;
		struct ea_struct *eas = nullptr;
		NTSTATUS st = cli_get_ea_list_path(c.cli, f.c_str(), mem, &num, &eas);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		// Keyed by name, so the order of the list does not matter and further entries do no harm.
		// Values are copied by their length, not as C strings, and the copies are made before mem
		// is freed.
		std::map<std::string, std::string> got;
		for (size_t i = 0; i < num; i++)
			got[eas[i].name] =
			        std::string(reinterpret_cast<char *>(eas[i].value.data), eas[i].value.length);
		EXPECT_EQ(got["KORVIA"], "first");
		EXPECT_EQ(got["KORVIB"], "2");
		hpool_free(mem);

		// A named stream is its own data.
		std::string stream = f + ":side";
		fnum = create(c.cli, stream.c_str());
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        cli_writeall(c.cli, fnum, 0, reinterpret_cast<const uint8_t *>("stream!"), 0, 7, nullptr)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		std::vector<uint8_t> side = pull_all(c.cli, stream.c_str(), read_size(proto, 7, 100));
		EXPECT_EQ(std::string(side.begin(), side.end()), "stream!");
		// The 7 bytes written to the stream must not show up in the main data, which still has 4.
		EXPECT_EQ(pull_all(c.cli, f.c_str(), read_size(proto, 4, 100)).size(), 4u);

		// Rename never replaces; unlink and rmdir remove.
		fnum = create(c.cli, g.c_str());
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_rename(c.cli, f.c_str(), g.c_str())));
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_unlink(c.cli, g.c_str(), 0)));
		// The same call that was just refused succeeds once g is gone. g had been created empty,
		// so finding size 4 there afterwards shows that f's content moved.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_rename(c.cli, f.c_str(), g.c_str())));
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_getatr(c.cli, f.c_str(), nullptr, nullptr, nullptr)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, g.c_str(), nullptr, &size, nullptr)));
		EXPECT_EQ(size, 4);
		// Neither unlink nor rmdir takes a directory that holds a file; the
		// directory and the file stay.
		st = cli_unlink(c.cli, dir.c_str(), 0);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_FILE_IS_A_DIRECTORY)) << nt_errstr(st);
		st = cli_rmdir(c.cli, dir.c_str());
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_DIRECTORY_NOT_EMPTY)) << nt_errstr(st);
		// The status alone would not show that nothing was removed, so the file is looked up again
		// after both refusals.
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, g.c_str(), nullptr, &size, nullptr)));
		EXPECT_EQ(size, 4);
		// Nor does unlink take an empty one.
		std::string hollow = dir + "\\hollow";
		// With an empty directory, the refusal can only come from its being a directory, not from
		// its having entries.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_mkdir(c.cli, hollow.c_str())));
		st = cli_unlink(c.cli, hollow.c_str(), 0);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_FILE_IS_A_DIRECTORY)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, hollow.c_str(), &attr, nullptr, nullptr)));
		EXPECT_EQ(attr & 0x10, 0x10);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_rmdir(c.cli, hollow.c_str())));
		// rmdir of the file itself is refused.
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_rmdir(c.cli, g.c_str())));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_getatr(c.cli, g.c_str(), nullptr, nullptr, nullptr)));
		// The file has to go first, as rmdir refuses a directory that still has an entry.
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_unlink(c.cli, g.c_str(), 0)));
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_rmdir(c.cli, dir.c_str())));
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_getatr(c.cli, dir.c_str(), nullptr, nullptr, nullptr)));

		uint64_t bsize = 0, total = 0, avail = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_disk_size(c.cli, "", &bsize, &total, &avail)));
		// The real figures depend on the server's disk, so only relations that hold on any volume
		// are checked.
		EXPECT_GT(bsize, 0u);
		EXPECT_GE(total, avail);
	}
}

TEST_F(KsmbdFiles, ServerSideCopyWithProgress)
{
	ASSERT_NE(peer->pid, 0);
	share_conn c;
	ASSERT_TRUE(c.open(peer->port, PROTOCOL_SMB3_11, "share"));
	std::vector<uint8_t> data = pattern(5 * 1024 * 1024 + 321, 77);
	uint16_t src = create(c.cli, "copy-src.bin");
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_writeall(c.cli, src, 0, data.data(), 0, data.size(), nullptr)));
	uint16_t dst = create(c.cli, "copy-dst.bin");
	std::vector<uint64_t> progress;
	// The lambda captures nothing, so it can be passed as a plain function pointer; the vector
	// travels through priv instead. Returning 1 lets the copy continue, 0 stops it.
	auto cb = [](uint64_t n, void *priv) -> int {
		static_cast<std::vector<uint64_t> *>(priv)->push_back(n);
		return 1;
	};
	uint64_t written = 0;
	// Copy the source behind a 100-byte gap in the destination.
	NTSTATUS st = cli_splice(c.cli, c.cli, src, dst, data.size(), 0, 100, &written, cb, &progress);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(written, data.size());
	ASSERT_FALSE(progress.empty());
	// Progress counts bytes copied so far, not positions in the destination: the last report is
	// 5243201, without the 100 of the gap. How many steps the server takes is left open.
	EXPECT_EQ(progress.back(), data.size());
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, src)));
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, dst)));
	std::vector<uint8_t> back = pull_all(c.cli, "copy-dst.bin", 64 * 1024 * 1024);
	// Must stop the test on a mismatch: std::equal below reads data.size() elements from offset
	// 100 and would run past the end of a shorter vector.
	ASSERT_EQ(back.size(), data.size() + 100);
	EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 100));

	// A progress callback that says stop ends the copy after its first step.
	src = create(c.cli, "copy-src.bin", 1);
	dst = create(c.cli, "copy-dst2.bin");
	auto stop = [](uint64_t, void *) -> int { return 0; };
	st = cli_splice(c.cli, c.cli, src, dst, data.size(), 0, 0, &written, stop, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_CANCELLED)) << nt_errstr(st);
	// Both handles must still close properly, which shows that cancelling leaves the connection
	// usable.
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, src)));
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, dst)));
}

// Starts its own server because the encryption options differ from those of the shared one; it
// lives only for this test, so start can be asserted directly.
TEST(KsmbdEncrypted, FileRoundTripAndCopyAt30)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start("--encryption mandatory --min-protocol SMB3_00"));
	share_conn c;
	ASSERT_TRUE(c.open(peer.port, PROTOCOL_SMB3_00, "share"));
	// Checked before any data moves, since the round trip alone would look the same without
	// encryption.
	EXPECT_TRUE(c.cli->smb2.session->smb2->should_encrypt);
	std::vector<uint8_t> data = pattern(2 * 1024 * 1024 + 17, 5);
	uint16_t fnum = create(c.cli, "sealed.bin");
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_writeall(c.cli, fnum, 0, data.data(), 0, data.size(), nullptr)));
	uint16_t dst = create(c.cli, "sealed-copy.bin");
	uint64_t written = 0;
	NTSTATUS st = cli_splice(c.cli, c.cli, fnum, dst, data.size(), 0, 0, &written, nullptr, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, dst)));
	// Asks for 8 MiB of a file of 2097169 bytes, so the end of the file is also met on the
	// encrypted session. The second pull checks the copy's content, not just its reported count.
	EXPECT_TRUE(pull_all(c.cli, "sealed.bin", 8 * 1024 * 1024) == data);
	EXPECT_TRUE(pull_all(c.cli, "sealed-copy.bin", 8 * 1024 * 1024) == data);
}
