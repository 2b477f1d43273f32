// Drives the library through bindings/csharp/Brivex.cs under Mono, for test_csharp.py:
//
//   mono BrivexCheck.exe layout                  the records' sizes and field offsets
//   mono BrivexCheck.exe names                   for each line of hex bytes on standard
//                                                input: the name's text, and the hex of
//                                                the 16 bytes that text gives back
//   mono BrivexCheck.exe run ADDRESS [--return]
//
// "run" opens a main-port connection, writes a module name, reads every register form
// and an I2C scan and transaction, checks the last-error text, closes, and ends by
// Host.Exit; each line it prints is "NAME value...", for the test to compare with the
// tool. With --return it returns from Main instead (which Mono before 6.12 never ends).
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Brivex;

static class BrivexCheck
{
    static bool plainReturn;
    static readonly object gate = new object();
    static readonly AutoResetEvent changed = new AutoResetEvent(false);
    static int state = -1;
    static RegisterImage last;
    static bool haveData;
    // Referenced for as long as the connection is open: the library keeps only pointers.
    static DataReceivedMainport onData = OnData;
    static ComEvent onEvent = OnEvent;

    static void OnData(IntPtr user, IntPtr registers, IntPtr id)
    {
        var copy = Callbacks.Registers(registers);
        lock (gate) { last = copy; haveData = true; }
        changed.Set();
    }

    static void OnEvent(IntPtr user, int newState, IntPtr id)
    {
        lock (gate) state = newState;
        changed.Set();
    }

    // Waits (at most 10 s) until an answer satisfies the condition; exits with status 1 if none does.
    static RegisterImage Await(string what, Func<RegisterImage, bool> done)
    {
        var deadline = DateTime.UtcNow.AddSeconds(10);
        while (DateTime.UtcNow < deadline)
        {
            lock (gate)
            {
                if (haveData && done(last)) { haveData = false; return last; }
            }
            changed.WaitOne(100);
        }
        Console.WriteLine("FAILED no answer: " + what + "; last error: " + Text.LastError());
        Environment.Exit(1);
        return last;
    }

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.WriteLine("FAILED " + what + "; last error: " + Text.LastError());
        Environment.Exit(1);
    }

    static string Indices(byte[] flags)
    {
        return string.Join(" ", Enumerable.Range(0, flags.Length).Where(k => flags[k] != 0));
    }

    static string Numbers<T>(IEnumerable<T> values)
    {
        return string.Join(" ", values.Select(v => Convert.ToString(v, System.Globalization.CultureInfo.InvariantCulture)));
    }

    static void Layout()
    {
        foreach (var type in new[] { typeof(RegisterImage), typeof(ModuleDescription) })
        {
            Console.WriteLine(type.Name + " " + Marshal.SizeOf(type));
            foreach (var field in type.GetFields())
            {
                // A fixed buffer is a field of a nested type: its size is that type's.
                var fixedBuffer = field.GetCustomAttributes(typeof(System.Runtime.CompilerServices.FixedBufferAttribute), false);
                int size = fixedBuffer.Length > 0 ? Marshal.SizeOf(field.FieldType) : Marshal.SizeOf(
                    field.FieldType == typeof(bool) ? typeof(byte) : field.FieldType);
                Console.WriteLine(type.Name + "." + field.Name + " " + Marshal.OffsetOf(type, field.Name) + " " + size);
            }
        }
    }

    static void Names()
    {
        string line;
        while ((line = Console.In.ReadLine()) != null)
        {
            var raw = Enumerable.Range(0, line.Length / 2)
                          .Select(k => Convert.ToByte(line.Substring(2 * k, 2), 16)).ToArray();
            string text = ModuleName.Text(raw);
            Console.WriteLine(text + "\t" + BitConverter.ToString(ModuleName.Bytes(text)).Replace("-", ""));
        }
    }

    static int Run(string address)
    {
        int[] ip = address.Split('.').Select(int.Parse).ToArray();
        Console.WriteLine("VERSIONDLL " + Text.VersionDll());

        // A long message first, then a short one: the copy must not show the long one's tail.
        Check(!Native._Brivex_Write_MODULENAME(null, IntPtr.Zero), "a null handle was taken");
        Check(!Native._Brivex_Read_TYPE(IntPtr.Zero), "a null handle was taken");
        Console.WriteLine("LASTERROR " + Text.LastError().Replace("\t", "<TAB>"));

        IntPtr id = IntPtr.Zero;
        Check(Native._Brivex_OpenConnection_MAINPORT(ip, onData, IntPtr.Zero, onEvent, IntPtr.Zero, ref id),
              "open");
        var deadline = DateTime.UtcNow.AddSeconds(10);
        while (true)
        {
            lock (gate) if (state == 1) break;
            Check(DateTime.UtcNow < deadline, "not connected within 10 s");
            changed.WaitOne(100);
        }

        // The name round trip: text form -> 16 bytes -> module -> bytes -> text form.
        string name = "Halle-\u20ac\\xff";
        Check(Native._Brivex_Write_MODULENAME(ModuleName.Bytes(name), id), "write name");
        Check(Native._Brivex_SendData_MAINPORT(id), "send");
        Await("name written", r => r.MODULENAMEWritten);

        Check(Native._Brivex_Read_AllRegister(id), "read all");
        Check(Native._Brivex_Read_ALL_INPUTVOLTAGEVALUE(false, id), "read analog inputs");
        Check(Native._Brivex_SendData_MAINPORT(id), "send");
        var all = Await("every register", r => r.TYPEReceived && r.VERSIONReceived && r.VOLTAGEReceived &&
                        r.WARNINGSReceived && r.NBPOWERUPReceived && r.TIMEINSERVICEReceived &&
                        r.COMOPTIONSReceived && r.ETHERNETMACReceived && r.IPADDRESSReceived &&
                        r.SUBNETMASKReceived && r.TCPTIMEOUTReceived && r.MODULENAMEReceived &&
                        r.RS232CONFIGReceived && r.I2CSPDReceived && r.TCPCONNECTIONSOPENEDReceived &&
                        r.ANALOGINPUTSTHRESHOLDReceived && r.OUTPUTSReceived && r.INPUTSReceived &&
                        r.INPUTVOLTAGEVALUEReceivedCopy().All(b => b != 0));
        Console.WriteLine("TYPE " + all.Type + " " + all.Model);
        Console.WriteLine("VERSION " + Numbers(new[] { all.VersionMajor, all.VersionMinor, all.VersionByte0, all.VersionByte1 }));
        Console.WriteLine("VOLTAGE " + Numbers(new[] { all.VOLTAGE }));
        Console.WriteLine("WARNINGS " + Indices(all.WARNINGSCopy()));
        Console.WriteLine("NBPOWERUP " + all.NBPOWERUP);
        Console.WriteLine("TIMEINSERVICE " + all.TIMEINSERVICE);
        Console.WriteLine("COMOPTIONS " + Indices(all.COMOPTIONSCopy()));
        Console.WriteLine("ETHERNETMAC " + Numbers(all.ETHERNETMACCopy()));
        Console.WriteLine("IPADDRESS " + Numbers(all.IPADDRESSCopy()));
        Console.WriteLine("SUBNETMASK " + Numbers(all.SUBNETMASKCopy()));
        Console.WriteLine("TCPTIMEOUT " + all.TCPTIMEOUT);
        Console.WriteLine("MODULENAME " + ModuleName.Text(all.MODULENAMECopy()));
        Console.WriteLine("MODULENAMEBYTES " + Numbers(all.MODULENAMECopy()));
        Console.WriteLine("RS232CONFIG " + all.RS232CONFIG);
        Console.WriteLine("I2CSPD " + all.I2CSPD);
        Console.WriteLine("TCPCONNECTIONSOPENED " + all.TCPCONNECTIONSOPENED);
        Console.WriteLine("ANALOGINPUTSTHRESHOLD " + Numbers(new[] { all.ANALOGINPUTSTHRESHOLD }));
        Console.WriteLine("OUTPUTS " + Indices(all.OUTPUTSCopy()));
        Console.WriteLine("INPUTS " + Indices(all.INPUTSCopy()));
        Console.WriteLine("INPUTVOLTAGEVALUE " + Numbers(all.INPUTVOLTAGEVALUECopy()));

        // The identification chip: request 20 01 00 04 reads "BRVX" after a status byte.
        Check(Native._Brivex_ReadWriteI2C(new byte[] { 0x20, 1, 0, 4 }, 4, false, 4711, id), "i2c");
        Check(Native._Brivex_SendData_MAINPORT(id), "send");
        var i2c = Await("I2C answer", r => r.I2CReceived);
        Console.WriteLine("I2C " + i2c.I2CAskID + " " + Numbers(i2c.I2CDataCopy().Take(i2c.I2CLength)));
        Check(Native._Brivex_ScanI2C(id), "i2c scan");
        Check(Native._Brivex_SendData_MAINPORT(id), "send");
        var scan = Await("I2C scan", r => r.ScanReceived);
        Console.WriteLine("I2CSCAN " + Numbers(scan.ScanDataCopy().Take(scan.ScanLength)));

        Check(Native._Brivex_CloseConnection(ref id), "close");
        Check(id == IntPtr.Zero, "the handle is null after close");
        Console.WriteLine("DONE");
        if (!plainReturn) Host.Exit(0);
        return 0;
    }

    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "layout") { Layout(); return 0; }
        if (args.Length == 1 && args[0] == "names") { Names(); return 0; }
        if (args.Length >= 2 && args[0] == "run")
        {
            plainReturn = args.Length == 3 && args[2] == "--return";
            return Run(args[1]);
        }
        Console.WriteLine("usage: BrivexCheck.exe layout | names | run ADDRESS [--return]");
        return 2;
    }
}
