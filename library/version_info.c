/* The Linux form of the library's version resource: `strings` shows it. */
__attribute__((used)) static const char brivex_version_info[] =
    "Brivex_DLLInterface FileVersion=2.0.0.0 ProductVersion=2.0.0.0 ProductVersionText=2.00 "
    "FileDescription=Ethernet interface for Quelcor's Products CompanyName=Quelcor";
