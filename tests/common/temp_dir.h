// A scratch directory for one test, removed with all it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvi::test {

class temp_dir {
public:
	// Creates korvi-<tag>-XXXXXX in the scratch root (common/tmp_path.h);
	// on failure the test fails and ok() is false.
	explicit temp_dir(const char *tag);
	// Removes the tree; a tree that cannot be removed fails the test.
	~temp_dir();
	// Removes the tree now: for the child of a death or exit test, which
	// ends without running destructors (in the threadsafe style the child
	// also runs the test's set-up, and its temp_dirs, again).
	void remove_now();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	bool ok() const { return !path_.empty(); }
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	// Writes a file in the directory and returns its path.
	std::string write(const std::string &name, const void *data, size_t len) const;
	std::string write(const std::string &name, const std::string &text) const
	{
		return write(name, text.data(), text.size());
	}
	std::string write(const std::string &name, const std::vector<uint8_t> &b) const
	{
		return write(name, b.data(), b.size());
	}
	// The whole content of a file in the directory ("" when missing).
	std::string read(const std::string &name) const;
	std::vector<uint8_t> read_bytes(const std::string &name) const
	{
		const std::string s = read(name);
		return std::vector<uint8_t>(s.begin(), s.end());
	}

private:
	std::string path_;
};

} // namespace korvi::test
