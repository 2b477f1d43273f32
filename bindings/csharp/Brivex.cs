// Brivex_DLLInterface for C#: P/Invoke declarations of all 54 functions of the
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
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void DataReceivedMainport(IntPtr UserData, IntPtr Registers, IntPtr Id);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void DataReceivedRs232(IntPtr UserData, int ByteCount, IntPtr Id);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ComEvent(IntPtr UserData, int State, IntPtr Id);

    [StructLayout(LayoutKind.Explicit, Size = 688)]
    public unsafe struct RegisterImage
    {
        [FieldOffset(0)] public int Type;
        [FieldOffset(4)] public int Model;
        [FieldOffset(8), MarshalAs(UnmanagedType.I1)] public bool TYPEReceived;
        [FieldOffset(12)] public int VersionMajor;
        [FieldOffset(16)] public int VersionMinor;
        [FieldOffset(20)] public int VersionByte0;
        [FieldOffset(24)] public int VersionByte1;
        [FieldOffset(28), MarshalAs(UnmanagedType.I1)] public bool VERSIONReceived;
        [FieldOffset(29), MarshalAs(UnmanagedType.I1)] public bool RESETCPUSent;
        [FieldOffset(30), MarshalAs(UnmanagedType.I1)] public bool SAVEUSERPARAMETERSSent;
        [FieldOffset(31), MarshalAs(UnmanagedType.I1)] public bool RESTOREUSERPARAMETERSSent;
        [FieldOffset(32), MarshalAs(UnmanagedType.I1)] public bool RESTOREFACTORYPARAMETERSSent;
        [FieldOffset(33), MarshalAs(UnmanagedType.I1)] public bool SAVEFACTORYPARAMETERSSent;
        [FieldOffset(36)] public float VOLTAGE;
        [FieldOffset(40), MarshalAs(UnmanagedType.I1)] public bool VOLTAGEReceived;
        [FieldOffset(41)] public fixed byte WARNINGS[32];
        [FieldOffset(73), MarshalAs(UnmanagedType.I1)] public bool WARNINGSReceived;
        [FieldOffset(74), MarshalAs(UnmanagedType.I1)] public bool WARNINGSWritten;
        [FieldOffset(76)] public int NBPOWERUP;
        [FieldOffset(80), MarshalAs(UnmanagedType.I1)] public bool NBPOWERUPReceived;
        [FieldOffset(84)] public int TIMEINSERVICE;
        [FieldOffset(88), MarshalAs(UnmanagedType.I1)] public bool TIMEINSERVICEReceived;
        [FieldOffset(89)] public fixed byte COMOPTIONS[32];
        [FieldOffset(121), MarshalAs(UnmanagedType.I1)] public bool COMOPTIONSReceived;
        [FieldOffset(122), MarshalAs(UnmanagedType.I1)] public bool COMOPTIONSWritten;
        [FieldOffset(124)] public fixed int ETHERNETMAC[6];
        [FieldOffset(148), MarshalAs(UnmanagedType.I1)] public bool ETHERNETMACReceived;
        [FieldOffset(152)] public fixed int IPADDRESS[4];
        [FieldOffset(168), MarshalAs(UnmanagedType.I1)] public bool IPADDRESSReceived;
        [FieldOffset(169), MarshalAs(UnmanagedType.I1)] public bool IPADDRESSWritten;
        [FieldOffset(172)] public fixed int SUBNETMASK[4];
        [FieldOffset(188), MarshalAs(UnmanagedType.I1)] public bool SUBNETMASKReceived;
        [FieldOffset(189), MarshalAs(UnmanagedType.I1)] public bool SUBNETMASKWritten;
        [FieldOffset(192)] public int TCPTIMEOUT;
        [FieldOffset(196), MarshalAs(UnmanagedType.I1)] public bool TCPTIMEOUTReceived;
        [FieldOffset(197), MarshalAs(UnmanagedType.I1)] public bool TCPTIMEOUTWritten;
        [FieldOffset(198)] public fixed byte MODULENAME[16];
        [FieldOffset(214), MarshalAs(UnmanagedType.I1)] public bool MODULENAMEReceived;
        [FieldOffset(215), MarshalAs(UnmanagedType.I1)] public bool MODULENAMEWritten;
        [FieldOffset(216)] public int RS232CONFIG;
        [FieldOffset(220), MarshalAs(UnmanagedType.I1)] public bool RS232CONFIGReceived;
        [FieldOffset(221), MarshalAs(UnmanagedType.I1)] public bool RS232CONFIGWritten;
        [FieldOffset(224)] public int I2CSPD;
        [FieldOffset(228), MarshalAs(UnmanagedType.I1)] public bool I2CSPDReceived;
        [FieldOffset(229), MarshalAs(UnmanagedType.I1)] public bool I2CSPDWritten;
        [FieldOffset(232)] public int TCPCONNECTIONSOPENED;
        [FieldOffset(236), MarshalAs(UnmanagedType.I1)] public bool TCPCONNECTIONSOPENEDReceived;
        [FieldOffset(240)] public float ANALOGINPUTSTHRESHOLD;
        [FieldOffset(244), MarshalAs(UnmanagedType.I1)] public bool ANALOGINPUTSTHRESHOLDReceived;
        [FieldOffset(245), MarshalAs(UnmanagedType.I1)] public bool ANALOGINPUTSTHRESHOLDWritten;
        [FieldOffset(246)] public fixed byte OUTPUTS[16];
        [FieldOffset(262), MarshalAs(UnmanagedType.I1)] public bool OUTPUTSReceived;
        [FieldOffset(263), MarshalAs(UnmanagedType.I1)] public bool OUTPUTSWritten;
        [FieldOffset(264)] public fixed byte INPUTS[16];
        [FieldOffset(280), MarshalAs(UnmanagedType.I1)] public bool INPUTSReceived;
        [FieldOffset(284)] public fixed float INPUTVOLTAGEVALUE[16];
        [FieldOffset(348)] public fixed byte INPUTVOLTAGEVALUEReceived[16];
        [FieldOffset(364)] public fixed byte I2CData[180];
        [FieldOffset(544)] public int I2CLength;
        [FieldOffset(548)] public int I2CAskID;
        [FieldOffset(552), MarshalAs(UnmanagedType.I1)] public bool I2CReceived;
        [FieldOffset(556)] public int ScanLength;
        [FieldOffset(560)] public fixed byte ScanData[127];
        [FieldOffset(687), MarshalAs(UnmanagedType.I1)] public bool ScanReceived;

        // Copies of the arrays, for code without an unsafe context.
        public byte[] WARNINGSCopy()
        {
            var copy = new byte[32];
            fixed (byte* p = WARNINGS) { for (int k = 0; k < 32; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] COMOPTIONSCopy()
        {
            var copy = new byte[32];
            fixed (byte* p = COMOPTIONS) { for (int k = 0; k < 32; ++k) copy[k] = p[k]; }
            return copy;
        }
        public int[] ETHERNETMACCopy()
        {
            var copy = new int[6];
            fixed (int* p = ETHERNETMAC) { for (int k = 0; k < 6; ++k) copy[k] = p[k]; }
            return copy;
        }
        public int[] IPADDRESSCopy()
        {
            var copy = new int[4];
            fixed (int* p = IPADDRESS) { for (int k = 0; k < 4; ++k) copy[k] = p[k]; }
            return copy;
        }
        public int[] SUBNETMASKCopy()
        {
            var copy = new int[4];
            fixed (int* p = SUBNETMASK) { for (int k = 0; k < 4; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] MODULENAMECopy()
        {
            var copy = new byte[16];
            fixed (byte* p = MODULENAME) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] OUTPUTSCopy()
        {
            var copy = new byte[16];
            fixed (byte* p = OUTPUTS) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] INPUTSCopy()
        {
            var copy = new byte[16];
            fixed (byte* p = INPUTS) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
        public float[] INPUTVOLTAGEVALUECopy()
        {
            var copy = new float[16];
            fixed (float* p = INPUTVOLTAGEVALUE) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] INPUTVOLTAGEVALUEReceivedCopy()
        {
            var copy = new byte[16];
            fixed (byte* p = INPUTVOLTAGEVALUEReceived) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] I2CDataCopy()
        {
            var copy = new byte[180];
            fixed (byte* p = I2CData) { for (int k = 0; k < 180; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] ScanDataCopy()
        {
            var copy = new byte[127];
            fixed (byte* p = ScanData) { for (int k = 0; k < 127; ++k) copy[k] = p[k]; }
            return copy;
        }
    }

    [StructLayout(LayoutKind.Explicit, Size = 80)]
    public unsafe struct ModuleDescription
    {
        [FieldOffset(0)] public int Type;
        [FieldOffset(4)] public int Model;
        [FieldOffset(8)] public int VersionMajor;
        [FieldOffset(12)] public int VersionMinor;
        [FieldOffset(16)] public int VersionByte0;
        [FieldOffset(20)] public int VersionByte1;
        [FieldOffset(24)] public fixed int EthernetMac[6];
        [FieldOffset(48)] public fixed int SenderAddress[4];
        [FieldOffset(64)] public fixed byte ModuleName[16];

        // Copies of the arrays, for code without an unsafe context.
        public int[] EthernetMacCopy()
        {
            var copy = new int[6];
            fixed (int* p = EthernetMac) { for (int k = 0; k < 6; ++k) copy[k] = p[k]; }
            return copy;
        }
        public int[] SenderAddressCopy()
        {
            var copy = new int[4];
            fixed (int* p = SenderAddress) { for (int k = 0; k < 4; ++k) copy[k] = p[k]; }
            return copy;
        }
        public byte[] ModuleNameCopy()
        {
            var copy = new byte[16];
            fixed (byte* p = ModuleName) { for (int k = 0; k < 16; ++k) copy[k] = p[k]; }
            return copy;
        }
    }

    public static partial class Native
    {
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void _Brivex_VersionDLL([Out] byte[] Buffer, ref int Length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void _Brivex_GetLastError([Out] byte[] Buffer, ref int Length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_OpenConnection_MAINPORT([In] int[] IPAddress, DataReceivedMainport DataReceived, IntPtr DataUserData, ComEvent ComEvent, IntPtr ComEventUserData, ref IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_OpenConnection_RS232([In] int[] IPAddress, DataReceivedRs232 DataReceived, IntPtr DataUserData, ComEvent ComEvent, IntPtr ComEventUserData, ref IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_CloseConnection(ref IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int _Brivex_GetStateCommunication(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_TYPE(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_VERSION(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_VOLTAGE([MarshalAs(UnmanagedType.I1)] bool Repetitive, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_WARNINGS([MarshalAs(UnmanagedType.I1)] bool Repetitive, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_NBPOWERUP(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_TIMEINSERVICE(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_COMOPTIONS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_ETHERNETMAC(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_IPADDRESS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_SUBNETMASK(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_TCPTIMEOUT(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_MODULENAME(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_RS232CONFIG(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_I2CSPD(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_TCPCONNECTIONSOPENED(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_ANALOGINPUTSTHRESHOLD(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_OUTPUTS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_INPUTS([MarshalAs(UnmanagedType.I1)] bool Repetitive, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_INPUTVOLTAGEVALUE(int InputNb, [MarshalAs(UnmanagedType.I1)] bool Repetitive, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Reset_WARNINGS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_COMOPTIONS([In] byte[] ComOpt, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_IPADDRESS([In] int[] IPAdd, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_SUBNETMASK([In] int[] SubnetMask, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_TCPTIMEOUT(int Value, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_MODULENAME([In] byte[] Name, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_RS232CONFIG(int Value, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_I2CSPD(int Value, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_ANALOGINPUTSTHRESHOLD(float Value, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_OUTPUTS([In] byte[] Outputs, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_RESETCPU(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_SAVEUSERPARAMETERS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_RESTOREUSERPARAMETERS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_RESTOREFACTORYPARAMETERS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Write_SAVEFACTORYPARAMETERS(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_SendData_MAINPORT(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_SendData_RS232([In] byte[] DataBuf, int Length, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_GetData_RS232([Out] byte[] DataBuf, ref int Length, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_AllRegister(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_ResetAllRegisterRead(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE([MarshalAs(UnmanagedType.I1)] bool Repetitive, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_RepetitiveAskStart(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_RepetitiveAskStop(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_RepetitiveAskSetTime(int TimeMiliSec, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_RepetitiveAskReset(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_ReadWriteI2C([In] byte[] DataBuf, int DataLength, [MarshalAs(UnmanagedType.I1)] bool Repetitive, int AskID, IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_ScanI2C(IntPtr Id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int _Brivex_ScanNetwork([Out] ModuleDescription[] Table, int Capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool _Brivex_ChangeIPAddress([In] int[] MacAddress, [In] int[] IPAddress, [In] int[] SubnetMask);
    }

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
    // use: valid UTF-8 as it is, any other byte as \xNN (\x5c for a backslash).
    public static class ModuleName
    {
        public const int Size = 16;

        // The 16 bytes of a name given in the text form; throws ArgumentException for more
        // than 16 bytes or a backslash that does not start \xNN.
        public static byte[] Bytes(string text)
        {
            var bytes = new System.Collections.Generic.List<byte>();
            var plain = new StringBuilder();
            Action flush = () => { bytes.AddRange(Encoding.UTF8.GetBytes(plain.ToString())); plain.Clear(); };
            for (int i = 0; i < text.Length; ++i)
            {
                if (text[i] != '\\') { plain.Append(text[i]); continue; }
                int value;
                if (i + 4 > text.Length || text[i + 1] != 'x' ||
                    !int.TryParse(text.Substring(i + 2, 2), System.Globalization.NumberStyles.AllowHexSpecifier,
                                  null, out value))
                    throw new ArgumentException("a backslash starts an escape \\xNN (write \\x5c for a backslash)");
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
                if (b >= 0x20 && b < 0x7f && b != (byte)'\\') { text.Append((char)b); ++i; continue; }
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
                text.AppendFormat("\\x{0:x2}", b);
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
}
