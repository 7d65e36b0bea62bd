// Stand-in for the description parser's include stack until it joins the
// tree; the device list only frees it.
#pragma once

class TIncludeStack {};
