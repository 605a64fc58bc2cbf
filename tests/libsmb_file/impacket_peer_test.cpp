// File operations against impacket's SimpleSMBServer at SMB1 NT1 and SMB
// 2.0.2, with the share's directory on this machine as the truth.

#include "libsmb_file/share_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/temp_dir.h"

using namespace korvi::libsmb::test;

namespace {

struct dialect_case {
	const char *name;
	bool smb2;
	enum protocol_types proto;
};

const dialect_case dialects[] = {{"NT1", false, PROTOCOL_NT1}, {"SMB2_02", true, PROTOCOL_SMB2_02}};

struct source_state {
	const std::vector<uint8_t> *data;
	size_t pos;
};

size_t vector_source(uint8_t *buf, size_t n, void *priv)
{
	auto *s = static_cast<source_state *>(priv);
	size_t left = s->data->size() - s->pos;
	// Odd-sized pieces: the pipeline must not depend on full chunks.
	size_t take = std::min({n, left, size_t(300000)});
	memcpy(buf, s->data->data() + s->pos, take);
	s->pos += take;
	return take;
}

NTSTATUS vector_sink(const uint8_t *buf, size_t n, void *priv)
{
	auto *v = static_cast<std::vector<uint8_t> *>(priv);
	v->insert(v->end(), buf, buf + n);
	return NT_STATUS_OK;
}

std::vector<uint8_t> disk_bytes(const std::string &path)
{
	std::string s = file_contents(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

TEST(ImpacketFiles, WritePullPushAndReadMatchTheDisk)
{
	for (const dialect_case &d : dialects) {
		SCOPED_TRACE(d.name);
		korvi::test::temp_dir dir("clifile-rw");
		impacket_share server(dir.path(), d.smb2);
		ASSERT_NE(server.peer.port, 0);
		share_conn c;
		ASSERT_TRUE(c.open(server.peer.port, d.proto, "SHARE"));

		// cli_writeall of 3 MiB at an offset: the bytes land exactly.
		std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 77, 1);
		uint16_t fnum = 0;
		NTSTATUS st = cli_ntcreate(c.cli, "big.bin", 0, 0x0012019F, 0x80, 7, 2, 0x40, 0, &fnum, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		size_t written = 0;
		st = cli_writeall(c.cli, fnum, 0, data.data(), 0, data.size(), &written);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(written, data.size());
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		EXPECT_EQ(disk_bytes(dir.file("big.bin")), data);

		// cli_push from a source of odd pieces, many writes in flight.
		std::vector<uint8_t> pushed = pattern(5 * 1024 * 1024 + 13, 2);
		st = cli_ntcreate(c.cli, "pushed.bin", 0, 0x0012019F, 0x80, 7, 2, 0x40, 0, &fnum, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		source_state src = {&pushed, 0};
		st = cli_push(c.cli, fnum, 0, 0, 1024 * 1024, vector_source, &src);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		EXPECT_EQ(disk_bytes(dir.file("pushed.bin")), pushed);

		// cli_pull beyond the end delivers the file in order and succeeds
		// with the file's size; cli_read reads an inner range.
		st = cli_ntcreate(c.cli, "pushed.bin", 0, 0x00120089, 0, 7, 1, 0x40, 0, &fnum, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		std::vector<uint8_t> pulled;
		uint64_t received = 0;
		st = cli_pull(c.cli, fnum, 0, pushed.size() + 500000, 2 * 1024 * 1024, vector_sink, &pulled, &received);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(received, pushed.size());
		EXPECT_TRUE(pulled == pushed);
		std::vector<uint8_t> part(200000);
		size_t nread = 0;
		st = cli_read(c.cli, fnum, reinterpret_cast<char *>(part.data()), 1000000, part.size(), &nread);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(nread, part.size());
		EXPECT_TRUE(std::equal(part.begin(), part.end(), pushed.begin() + 1000000));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
	}
}

// impacket's server applies no SMB1 SET_INFORMATION, and over SMB2 neither
// a write time nor an end of file as sent: setting is checked against
// ksmbd, reading here against stat().
TEST(ImpacketFiles, AttributesTimesAndSizeMatchStat)
{
	for (const dialect_case &d : dialects) {
		SCOPED_TRACE(d.name);
		korvi::test::temp_dir dir("clifile-attr");
		dir.write("a.txt", "twelve bytes");
		ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
		impacket_share server(dir.path(), d.smb2);
		ASSERT_NE(server.peer.port, 0);
		share_conn c;
		ASSERT_TRUE(c.open(server.peer.port, d.proto, "SHARE"));

		struct stat sb;
		ASSERT_EQ(stat(dir.file("a.txt").c_str(), &sb), 0);
		uint16_t attr = 0;
		off_t size = 0;
		time_t mtime = 0;
		NTSTATUS st = cli_getatr(c.cli, "a.txt", &attr, &size, &mtime);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(size, 12);
		EXPECT_LE(std::abs(mtime - sb.st_mtime), 2);
		EXPECT_EQ(attr & 0x10, 0);
		st = cli_getatr(c.cli, "d", &attr, nullptr, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(attr & 0x10, 0x10);

		uint16_t fnum = 0;
		st = cli_ntcreate(c.cli, "a.txt", 0, 0x00120089, 0, 7, 1, 0x40, 0, &fnum, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		size = 0;
		st = cli_getattrE(c.cli, fnum, &attr, &size, nullptr, nullptr, &mtime);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(size, 12);
		if (d.smb2) {
			EXPECT_LE(std::abs(mtime - sb.st_mtime), 2);
		}
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
	}
}

TEST(ImpacketFiles, NamespaceOperationsChangeTheDirectory)
{
	for (const dialect_case &d : dialects) {
		SCOPED_TRACE(d.name);
		korvi::test::temp_dir dir("clifile-ns");
		dir.write("old.txt", "x");
		dir.write("gone.txt", "y");
		impacket_share server(dir.path(), d.smb2);
		ASSERT_NE(server.peer.port, 0);
		share_conn c;
		ASSERT_TRUE(c.open(server.peer.port, d.proto, "SHARE"));
		struct stat sb;

		NTSTATUS st = cli_mkdir(c.cli, "sub");
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(stat(dir.file("sub").c_str(), &sb), 0);
		EXPECT_TRUE(S_ISDIR(sb.st_mode));

		st = cli_rename(c.cli, "old.txt", "sub\\new.txt");
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_NE(stat(dir.file("old.txt").c_str(), &sb), 0);
		EXPECT_EQ(file_contents(dir.file("sub/new.txt")), "x");

		st = cli_unlink(c.cli, "gone.txt", 0x16);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_NE(stat(dir.file("gone.txt").c_str(), &sb), 0);

		// A directory that holds a file cannot go, once empty it can.
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_rmdir(c.cli, "sub")));
		EXPECT_EQ(file_contents(dir.file("sub/new.txt")), "x");
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_unlink(c.cli, "sub\\new.txt", 0x16)));
		st = cli_rmdir(c.cli, "sub");
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_NE(stat(dir.file("sub").c_str(), &sb), 0);
	}
}

// impacket's SMB2 side removes whatever is marked for deletion, a whole
// tree included, so what survives shows what the client asked for.
TEST(ImpacketFiles, Smb2RemovalsTakeOnlyWhatTheyName)
{
	korvi::test::temp_dir dir("clifile-rm");
	ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("tree/inner").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("hollow").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("onlydir").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("onlydir/empty").c_str(), 0755), 0);
	dir.write("tree/top.txt", "top");
	dir.write("tree/inner/deep.txt", "deep");
	dir.write("plain.txt", "plain");
	impacket_share server(dir.path(), true);
	ASSERT_NE(server.peer.port, 0);
	share_conn c;
	ASSERT_TRUE(c.open(server.peer.port, PROTOCOL_SMB2_02, "SHARE"));
	struct stat sb;

	NTSTATUS st = cli_smb2_unlink(c.cli, "tree");
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_FILE_IS_A_DIRECTORY)) << nt_errstr(st);
	// A directory whose only entry is another directory is not empty either.
	for (const char *name : {"tree", "tree\\inner", "onlydir"}) {
		SCOPED_TRACE(name);
		st = cli_smb2_rmdir(c.cli, name);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_DIRECTORY_NOT_EMPTY)) << nt_errstr(st);
	}
	// rmdir of a file: impacket opens it as a directory, the client refuses.
	st = cli_smb2_rmdir(c.cli, "plain.txt");
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_A_DIRECTORY)) << nt_errstr(st);
	EXPECT_EQ(file_contents(dir.file("plain.txt")), "plain");
	EXPECT_EQ(file_contents(dir.file("tree/top.txt")), "top");
	EXPECT_EQ(file_contents(dir.file("tree/inner/deep.txt")), "deep");
	EXPECT_EQ(stat(dir.file("onlydir/empty").c_str(), &sb), 0);

	// What they do name still goes.
	st = cli_smb2_rmdir(c.cli, "hollow");
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_NE(stat(dir.file("hollow").c_str(), &sb), 0);
	st = cli_smb2_unlink(c.cli, "tree\\top.txt");
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_NE(stat(dir.file("tree/top.txt").c_str(), &sb), 0);
	EXPECT_EQ(stat(dir.file("tree/inner").c_str(), &sb), 0);
	st = cli_smb2_rmdir(c.cli, "onlydir\\empty");
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_rmdir(c.cli, "onlydir")));
	EXPECT_NE(stat(dir.file("onlydir").c_str(), &sb), 0);
}

TEST(ImpacketFiles, OpenFlagsOnTheDisk)
{
	for (const dialect_case &d : dialects) {
		SCOPED_TRACE(d.name);
		korvi::test::temp_dir dir("clifile-open");
		dir.write("keep.txt", "contents");
		impacket_share server(dir.path(), d.smb2);
		ASSERT_NE(server.peer.port, 0);
		share_conn c;
		ASSERT_TRUE(c.open(server.peer.port, d.proto, "SHARE"));

		uint16_t fnum = 0;
		// O_CREAT|O_EXCL on an existing name fails; on a new one it creates.
		EXPECT_FALSE(NT_STATUS_IS_OK(cli_open(c.cli, "keep.txt", O_RDWR | O_CREAT | O_EXCL, 4, &fnum)));
		NTSTATUS st = cli_open(c.cli, "fresh.txt", O_RDWR | O_CREAT | O_EXCL, 4, &fnum);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		struct stat sb;
		EXPECT_EQ(stat(dir.file("fresh.txt").c_str(), &sb), 0);

		// O_TRUNC empties the file; a plain read-only open leaves it.
		st = cli_open(c.cli, "keep.txt", O_RDONLY, 2, &fnum);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		EXPECT_EQ(file_contents(dir.file("keep.txt")), "contents");
		st = cli_open(c.cli, "keep.txt", O_WRONLY | O_TRUNC, 4, &fnum);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(c.cli, fnum)));
		EXPECT_EQ(file_contents(dir.file("keep.txt")), "");

		// A missing file without O_CREAT is not created.
		st = cli_open(c.cli, "absent.txt", O_RDONLY, 4, &fnum);
		EXPECT_FALSE(NT_STATUS_IS_OK(st));
		EXPECT_NE(stat(dir.file("absent.txt").c_str(), &sb), 0);
	}
}

// impacket has no server-side copy: over SMB1, between two connections and
// when the server refuses the copy-chunk controls, cli_splice reads and
// writes through the client.
TEST(ImpacketFiles, CopyFallsBackToReadAndWrite)
{
	for (const dialect_case &d : dialects) {
		SCOPED_TRACE(d.name);
		korvi::test::temp_dir dir("clifile-copy");
		std::vector<uint8_t> data = pattern(2 * 1024 * 1024 + 11, 3);
		dir.write("src.bin", data);
		impacket_share server(dir.path(), d.smb2);
		ASSERT_NE(server.peer.port, 0);
		share_conn a, b;
		ASSERT_TRUE(a.open(server.peer.port, d.proto, "SHARE"));
		ASSERT_TRUE(b.open(server.peer.port, d.proto, "SHARE"));
		uint16_t src = 0, dst = 0, dst2 = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        cli_ntcreate(a.cli, "src.bin", 0, 0x00120089, 0, 7, 1, 0x40, 0, &src, nullptr)));
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        cli_ntcreate(a.cli, "dst.bin", 0, 0x0012019F, 0x80, 7, 2, 0x40, 0, &dst, nullptr)));
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        cli_ntcreate(b.cli, "dst2.bin", 0, 0x0012019F, 0x80, 7, 2, 0x40, 0, &dst2, nullptr)));
		std::vector<uint64_t> steps;
		auto cb = [](uint64_t n, void *priv) -> int {
			static_cast<std::vector<uint64_t> *>(priv)->push_back(n);
			return 1;
		};
		uint64_t written = 0;
		NTSTATUS st = cli_splice(a.cli, a.cli, src, dst, data.size(), 0, 0, &written, cb, &steps);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(written, data.size());
		// Steps of 1 MiB through the client.
		EXPECT_EQ(steps, (std::vector<uint64_t>{1 << 20, 2 << 20, data.size()}));
		st = cli_splice(a.cli, b.cli, src, dst2, data.size(), 0, 0, &written, nullptr, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		// A source shorter than the size ends the copy.
		st = cli_splice(a.cli, a.cli, src, dst, data.size() + 10, 0, 0, &written, nullptr, nullptr);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_END_OF_FILE)) << nt_errstr(st);
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(a.cli, src)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(a.cli, dst)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(b.cli, dst2)));
		EXPECT_EQ(disk_bytes(dir.file("dst.bin")), data);
		EXPECT_EQ(disk_bytes(dir.file("dst2.bin")), data);
	}
}
