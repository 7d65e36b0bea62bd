// The fenced blocks of a document (```info ... ```), for tests that run the
// examples of the documents as they are written there.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A document of the source tree (Path relative to its root); "" when absent.
inline std::string ReadSourceDoc(const std::string& Path) {
  std::ifstream in(std::string(KELVA_SOURCE_DIR) + "/" + Path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TDocBlock {
  std::string Info;  // the info string after the opening fence
  std::string Text;  // the lines between the fences, each ended by '\n'
};

// Every fenced block of Doc, in order.
inline std::vector<TDocBlock> DocBlocks(const std::string& Doc) {
  std::vector<TDocBlock> out;
  std::istringstream in(Doc);
  bool inside = false;
  TDocBlock b;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (inside) {
        out.push_back(b);
      } else {
        b = TDocBlock{line.substr(3), ""};
      }
      inside = !inside;
    } else if (inside) {
      b.Text += line + "\n";
    }
  }
  return out;
}

// The text of the N-th fenced block whose info string is Info; "" when there
// is none.
inline std::string DocBlock(const std::string& Doc, const std::string& Info, int N = 0) {
  for (const TDocBlock& b : DocBlocks(Doc))
    if (b.Info == Info && N-- == 0) return b.Text;
  return "";
}
