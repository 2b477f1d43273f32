#!/usr/bin/env python3
"""Writes the C# declarations of the library from its public header.

usage: generate.py HEADER > Brivex.cs

The records get explicit field offsets, computed with the C compiler's rules for this
header (4-byte int32_t and float, 1-byte bool and bytes, no packing); the test compares
them with the offsets a C program prints, and checks that Brivex.cs is this script's
output for the current header.
"""
import re
import sys

DECLARATION = re.compile(r"^BRIVEX_API\s+(\w+)\s+(_Brivex_\w+)\s*\(([^)]*)\)\s*;", re.M | re.S)
RECORD = re.compile(r"typedef struct (\w+) \{(.*?)\} \1;", re.S)
FIELD = re.compile(r"^\s*(int32_t|float|bool|uint8_t|char)\s+(\w+)(?:\[(\d+)\])?;", re.M)

SIZE = {"int32_t": 4, "float": 4, "bool": 1, "uint8_t": 1, "char": 1}
CS_ELEMENT = {"int32_t": "int", "float": "float", "bool": "byte", "uint8_t": "byte", "char": "byte"}
DELEGATES = {
    "Data_Received_MAINPORT": "DataReceivedMainport",
    "Data_Received_RS232": "DataReceivedRs232",
    "Com_Event": "ComEvent",
}
# C parameter type -> C# parameter type (by the parameter's role where the type alone
# does not say it: an output buffer is [Out], an input array [In]).
PARAMETER = {
    "ComID": "IntPtr",
    "ComID*": "ref IntPtr",
    "int32_t": "int",
    "float": "float",
    "bool": "[MarshalAs(UnmanagedType.I1)] bool",
    "void*": "IntPtr",
    "int32_t*": "ref int",
    "const int32_t*": "[In] int[]",
    "const uint8_t*": "[In] byte[]",
    "const char*": "[In] byte[]",
    "uint8_t*": "[Out] byte[]",
    "char*": "[Out] byte[]",
    "ModuleDescription*": "[Out] ModuleDescription[]",
}
RESULT = {"bool": "bool", "int32_t": "int", "void": "void"}


def records(header):
    """name -> (size, [(c_type, name, count or None, offset)])"""
    out = {}
    for match in RECORD.finditer(header):
        offset, align, fields = 0, 1, []
        for field in FIELD.finditer(match.group(2)):
            c_type, name, count = field.group(1), field.group(2), field.group(3)
            size = SIZE[c_type]
            offset = (offset + size - 1) // size * size
            fields.append((c_type, name, int(count) if count else None, offset))
            offset += size * (int(count) if count else 1)
            align = max(align, size)
        out[match.group(1)] = ((offset + align - 1) // align * align, fields)
    return out


def record_code(name, size, fields):
    lines = ["    [StructLayout(LayoutKind.Explicit, Size = %d)]" % size,
             "    public unsafe struct %s" % name, "    {"]
    for c_type, field, count, offset in fields:
        if count is None and c_type == "bool":
            lines.append("        [FieldOffset(%d), MarshalAs(UnmanagedType.I1)] public bool %s;"
                         % (offset, field))
        elif count is None:
            lines.append("        [FieldOffset(%d)] public %s %s;"
                         % (offset, CS_ELEMENT[c_type], field))
        else:
            lines.append("        [FieldOffset(%d)] public fixed %s %s[%d];"
                         % (offset, CS_ELEMENT[c_type], field, count))
    lines.append("")
    lines.append("        // Copies of the arrays, for code without an unsafe context.")
    for c_type, field, count, offset in fields:
        if count is None:
            continue
        element = CS_ELEMENT[c_type]
        lines.append("        public %s[] %sCopy()" % (element, field))
        lines.append("        {")
        lines.append("            var copy = new %s[%d];" % (element, count))
        lines.append("            fixed (%s* p = %s) { for (int k = 0; k < %d; ++k) copy[k] = p[k]; }"
                     % (element, field, count))
        lines.append("            return copy;")
        lines.append("        }")
    lines.append("    }")
    return lines


def parameter(text):
    text = re.sub(r"/\*.*?\*/", "", text).strip()
    match = re.match(r"(.*?)(\w+)$", text)
    c_type, name = re.sub(r"\s+", "", match.group(1)).replace("const", "const "), match.group(2)
    if c_type in DELEGATES:
        return "%s %s" % (DELEGATES[c_type], name)
    return "%s %s" % (PARAMETER[c_type], name)


def function_code(result, name, params):
    lines = ["        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]"]
    if result == "bool":
        lines.append("        [return: MarshalAs(UnmanagedType.I1)]")
    params = re.sub(r"/\*.*?\*/", "", params, flags=re.S)  # comments hold commas too
    args = ", ".join(parameter(p) for p in params.split(",") if p.strip() and p.strip() != "void")
    lines.append("        public static extern %s %s(%s);" % (RESULT[result], name, args))
    return lines


PREAMBLE = """\
// Brivex_DLLInterface for C#: P/Invoke declarations of all %(count)d functions of the
// library, its three callback types and its two records, written by generate.py from
// Brivex_DLLInterface.h (do not edit by hand; run the script again when the header
// changes). Compile with unsafe code allowed (mcs -unsafe, or <AllowUnsafeBlocks> in a
// project): the records' arrays are fixed buffers at the C offsets.
//
// The platform target must match the library: x64 for the 64-bit DLL, x86 for the 32-bit
// DLL (AnyCPU runs as the machine's own and then fails to load the other one). On Linux
// the same declarations load libBrivex_DLLInterface.so.2 under Mono.
//
// Callbacks run on the library's event thread. Keep each delegate you pass referenced
// (a field) for as long as the connection is open: the library holds only the pointer.
// The first callback attaches that thread to the runtime, and Mono before 6.12 waits at
// exit for every attached thread to end, background or not; the library's thread lives
// as long as the library is loaded, so such a program never ends by returning from Main
// (nor by Environment.Exit). End it with Host.Exit after closing the connections. .NET
// does not wait for such threads.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Brivex
{
"""

HELPERS = """\
    public static partial class Native
    {
        // Resolves to Brivex_DLLInterface.dll on Windows and, through Mono's DllMap or
        // the loader's search, to libBrivex_DLLInterface.so.2 on Linux.
        public const string Library = "Brivex_DLLInterface";
    }

    // The text-copy functions write no terminating zero and give the copied length back:
    // these helpers read exactly that many bytes.
    public static class Text
    {
        public static string VersionDll()
        {
            var buffer = new byte[256];
            int length = buffer.Length;
            Native._Brivex_VersionDLL(buffer, ref length);
            return Encoding.UTF8.GetString(buffer, 0, Math.Max(0, Math.Min(length, buffer.Length)));
        }

        // The last failure: description, TAB, "(function name)".
        public static string LastError()
        {
            var buffer = new byte[1024];
            int length = buffer.Length;
            Native._Brivex_GetLastError(buffer, ref length);
            return Encoding.UTF8.GetString(buffer, 0, Math.Max(0, Math.Min(length, buffer.Length)));
        }
    }

    // A module name is 16 bytes, not a zero-terminated string: marshalling a string would
    // send whatever lies behind it. The text form is the one brivex and the Python package
    // use: valid UTF-8 as it is, any other byte as \\xNN (\\x5c for a backslash).
    public static class ModuleName
    {
        public const int Size = 16;

        // The 16 bytes of a name given in the text form; throws ArgumentException for more
        // than 16 bytes or a backslash that does not start \\xNN.
        public static byte[] Bytes(string text)
        {
            var bytes = new System.Collections.Generic.List<byte>();
            var plain = new StringBuilder();
            Action flush = () => { bytes.AddRange(Encoding.UTF8.GetBytes(plain.ToString())); plain.Clear(); };
            for (int i = 0; i < text.Length; ++i)
            {
                if (text[i] != '\\\\') { plain.Append(text[i]); continue; }
                int value;
                if (i + 4 > text.Length || text[i + 1] != 'x' ||
                    !int.TryParse(text.Substring(i + 2, 2), System.Globalization.NumberStyles.AllowHexSpecifier,
                                  null, out value))
                    throw new ArgumentException("a backslash starts an escape \\\\xNN (write \\\\x5c for a backslash)");
                flush();
                bytes.Add((byte)value);
                i += 3;
            }
            flush();
            if (bytes.Count > Size)
                throw new ArgumentException("a module name holds at most 16 bytes, not " + bytes.Count);
            var name = new byte[Size];
            bytes.CopyTo(name);
            return name;
        }

        // The text of a name's bytes (up to the trailing zeros).
        public static string Text(byte[] raw)
        {
            int count = Math.Min(raw.Length, Size);
            while (count > 0 && raw[count - 1] == 0) --count;
            var text = new StringBuilder();
            var strict = new UTF8Encoding(false, true);
            for (int i = 0; i < count;)
            {
                byte b = raw[i];
                if (b >= 0x20 && b < 0x7f && b != (byte)'\\\\') { text.Append((char)b); ++i; continue; }
                if (b >= 0xc2 && b <= 0xf4)
                {
                    int length = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
                    string one = null;
                    if (i + length <= count)
                    {
                        try { one = strict.GetString(raw, i, length); } catch (ArgumentException) { }
                    }
                    // One whole character, and not one of the controls U+0080 to U+009F.
                    if (one != null && char.ConvertToUtf32(one, 0) >= 0xa0)
                    {
                        text.Append(one);
                        i += length;
                        continue;
                    }
                }
                text.AppendFormat("\\\\x{0:x2}", b);
                ++i;
            }
            return text.ToString();
        }
    }

    public static class Host
    {
        [DllImport("libc", EntryPoint = "exit")]
        static extern void LibcExit(int status);

        // Ends the process with the status. On Linux and other Unix systems by the C
        // library's exit, which Mono before 6.12 needs once a callback has run (see the top
        // of this file); elsewhere Environment.Exit.
        public static void Exit(int status)
        {
            Console.Out.Flush();
            Console.Error.Flush();
            if (Environment.OSVersion.Platform == PlatformID.Unix) LibcExit(status);
            Environment.Exit(status);
        }
    }

    public static class Callbacks
    {
        // A copy of the record the data callback points at (valid only during the call).
        public static RegisterImage Registers(IntPtr registers)
        {
            return (RegisterImage)Marshal.PtrToStructure(registers, typeof(RegisterImage));
        }
    }
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        header = f.read()
    functions = DECLARATION.findall(header)
    out = [PREAMBLE % {"count": len(functions)}]
    lines = []
    lines.append("    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]")
    lines.append("    public delegate void DataReceivedMainport(IntPtr UserData, IntPtr Registers, IntPtr Id);")
    lines.append("    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]")
    lines.append("    public delegate void DataReceivedRs232(IntPtr UserData, int ByteCount, IntPtr Id);")
    lines.append("    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]")
    lines.append("    public delegate void ComEvent(IntPtr UserData, int State, IntPtr Id);")
    lines.append("")
    for name, (size, fields) in records(header).items():
        lines += record_code(name, size, fields)
        lines.append("")
    lines.append("    public static partial class Native")
    lines.append("    {")
    for k, (result, name, params) in enumerate(functions):
        if k:
            lines.append("")
        lines += function_code(result, name, params)
    lines.append("    }")
    lines.append("")
    out.append("\n".join(lines) + "\n")
    out.append(HELPERS)
    out.append("}\n")
    sys.stdout.write("".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
