/* The Linux form of the library's version resource: `strings` shows it. */
__attribute__((used)) static const char brivex_version_info[] =
    "Brivex_DLLInterface FileVersion=" BRIVEX_FILE_VERSION " ProductVersion=" BRIVEX_FILE_VERSION
    " ProductVersionText=2.00 "
    "FileDescription=Ethernet interface for Quelcor's Products CompanyName=Quelcor";
