// The model-hub cache layout, shared by the embedder's lookups and the client.
//
//   <root>/models--<owner>--<name>/blobs/<etag>            file content
//   <root>/models--<owner>--<name>/snapshots/<commit>/<f>  link to ../../blobs/<etag>
//   <root>/models--<owner>--<name>/refs/<revision>         the commit id, 40 hex
//
// <root> is $HF_HOME/hub, else ~/.cache/huggingface/hub. Read afresh at every
// call; stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vmn::embed::hub {

namespace fs = std::filesystem;

std::optional<fs::path> cache_root();
// "models--" + model id with every "/" turned into "--".
std::string repo_folder_name(std::string_view model_id);

bool is_hex(std::string_view s);
bool is_commit_id(std::string_view s);  // exactly 40 hex digits

// A revision that may name a file under refs/: not empty, no leading "/", no
// ".." component, no "\" and no NUL. Inner "/" stays (refs/pr/1).
bool safe_ref_name(std::string_view revision);

// The cached file reached through refs/<revision>, when the refs file holds
// exactly a commit id and the snapshot entry exists.
std::optional<fs::path> refs_lookup(const fs::path& root, std::string_view model_id,
                                    std::string_view revision, std::string_view file);

}  // namespace vmn::embed::hub
