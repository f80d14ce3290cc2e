#pragma once

namespace saldex::platform {

// Called by startProgram. Standard output and error that are files or pipes take the UTF-8
// bytes as they are, "\n" ending a line (not the C runtime's "\r\n": JSON lines readers want
// LF); those that are a console get the text as UTF-16 through std::cout and std::cerr.
void setUpStandardStreams();

}  // namespace saldex::platform
