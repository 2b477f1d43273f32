#include "marks.h"

namespace brivex_cli {

bool MarkRead(RegisterRef ref, ComID id) {
  switch (ref.reg) {
    case Reg::TYPE:
      return _Brivex_Read_TYPE(id);
    case Reg::VERSION:
      return _Brivex_Read_VERSION(id);
    case Reg::VOLTAGE:
      return _Brivex_Read_VOLTAGE(false, id);
    case Reg::WARNINGS:
      return _Brivex_Read_WARNINGS(false, id);
    case Reg::NBPOWERUP:
      return _Brivex_Read_NBPOWERUP(id);
    case Reg::TIMEINSERVICE:
      return _Brivex_Read_TIMEINSERVICE(id);
    case Reg::COMOPTIONS:
      return _Brivex_Read_COMOPTIONS(id);
    case Reg::ETHERNETMAC:
      return _Brivex_Read_ETHERNETMAC(id);
    case Reg::IPADDRESS:
      return _Brivex_Read_IPADDRESS(id);
    case Reg::SUBNETMASK:
      return _Brivex_Read_SUBNETMASK(id);
    case Reg::TCPTIMEOUT:
      return _Brivex_Read_TCPTIMEOUT(id);
    case Reg::MODULENAME:
      return _Brivex_Read_MODULENAME(id);
    case Reg::RS232CONFIG:
      return _Brivex_Read_RS232CONFIG(id);
    case Reg::I2CSPD:
      return _Brivex_Read_I2CSPD(id);
    case Reg::TCPCONNECTIONSOPENED:
      return _Brivex_Read_TCPCONNECTIONSOPENED(id);
    case Reg::ANALOGINPUTSTHRESHOLD:
      return _Brivex_Read_ANALOGINPUTSTHRESHOLD(id);
    case Reg::OUTPUTS:
      return _Brivex_Read_OUTPUTS(id);
    case Reg::INPUTS:
      return _Brivex_Read_INPUTS(false, id);
    case Reg::INPUTVOLTAGEVALUE:
      return _Brivex_Read_INPUTVOLTAGEVALUE(ref.input, false, id);
  }
  return false;
}

bool MarkRepetitive(RegisterRef ref, ComID id) {
  switch (ref.reg) {
    case Reg::VOLTAGE:
      return _Brivex_Read_VOLTAGE(true, id);
    case Reg::WARNINGS:
      return _Brivex_Read_WARNINGS(true, id);
    case Reg::INPUTS:
      return _Brivex_Read_INPUTS(true, id);
    case Reg::INPUTVOLTAGEVALUE:
      return _Brivex_Read_INPUTVOLTAGEVALUE(ref.input, true, id);
    default:
      return false;
  }
}

bool MarkWrite(const WriteItem& item, ComID id) {
  switch (item.kind) {
    case WriteItem::Kind::ResetWarnings:
      return _Brivex_Reset_WARNINGS(id);
    case WriteItem::Kind::Command:
      switch (item.command) {
        case ModuleCommand::RESETCPU:
          return _Brivex_Write_RESETCPU(id);
        case ModuleCommand::SAVEUSERPARAMETERS:
          return _Brivex_Write_SAVEUSERPARAMETERS(id);
        case ModuleCommand::RESTOREUSERPARAMETERS:
          return _Brivex_Write_RESTOREUSERPARAMETERS(id);
        case ModuleCommand::RESTOREFACTORYPARAMETERS:
          return _Brivex_Write_RESTOREFACTORYPARAMETERS(id);
        case ModuleCommand::SAVEFACTORYPARAMETERS:
          return _Brivex_Write_SAVEFACTORYPARAMETERS(id);
      }
      return false;
    case WriteItem::Kind::Register:
      switch (item.reg) {
        case Reg::COMOPTIONS:
          return _Brivex_Write_COMOPTIONS(item.flags.data(), id);
        case Reg::IPADDRESS:
          return _Brivex_Write_IPADDRESS(item.address.data(), id);
        case Reg::SUBNETMASK:
          return _Brivex_Write_SUBNETMASK(item.address.data(), id);
        case Reg::TCPTIMEOUT:
          return _Brivex_Write_TCPTIMEOUT(item.integer, id);
        case Reg::MODULENAME:
          return _Brivex_Write_MODULENAME(item.name.data(), id);
        case Reg::RS232CONFIG:
          return _Brivex_Write_RS232CONFIG(item.integer, id);
        case Reg::I2CSPD:
          return _Brivex_Write_I2CSPD(item.integer, id);
        case Reg::ANALOGINPUTSTHRESHOLD:
          return _Brivex_Write_ANALOGINPUTSTHRESHOLD(item.real, id);
        case Reg::OUTPUTS:
          return _Brivex_Write_OUTPUTS(item.flags.data(), id);
        default:
          return false;
      }
  }
  return false;
}

}  // namespace brivex_cli
